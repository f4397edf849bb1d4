// SCO servers: registration, withdrawal one by one and all at once, and the connect requests
// they bring, through the application interface.
#include "sco_fixture.h"

namespace ferrowtest {
namespace {

using ScoServer = ScoTest;

TEST_F(ScoServer, RegisterReturnsTheStacksHandleAndUnregisterWithdrawsIt) {
  // 0x77 is a made-up handle in a field the driver must fill in. The checks below make sure it is
  // replaced and not echoed.
  auto r = callRecord(IOCTL_SCO_REGISTER_SERVER, SCO_SERVER_REGISTRATION{kHeadset, 0x77});
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  // The record is the 8-byte address and the 8-byte handle.
  EXPECT_EQ(r.information, 16u);
  auto registration = As<SCO_SERVER_REGISTRATION>(r.output);
  EXPECT_EQ(registration.ullBtAddr, kHeadset);
  EXPECT_NE(registration.ScoServerHandle, 0u);
  EXPECT_NE(registration.ScoServerHandle, 0x77u);
  auto sent = machine().bluetooth().submissions(BRB_SCO_REGISTER_SERVER).at(0).as<_BRB_SCO_REGISTER_SERVER>();
  EXPECT_EQ(sent.BtAddress, kHeadset);
  // The application does not choose a link type when it registers: the driver asks the stack for
  // both SCO and eSCO requests.
  EXPECT_EQ(sent.IndicationFilter, ULONG(SCO_INDICATION_SCO_REQUEST | SCO_INDICATION_ESCO_REQUEST));

  // Withdrawal needs the record as returned, because it carries the stack's handle.
  auto u = callRecord(IOCTL_SCO_UNREGISTER_SERVER, registration);
  EXPECT_EQ(u.status, STATUS_SUCCESS);
  EXPECT_EQ(u.information, 16u);
  EXPECT_EQ(u.output, Bytes(registration));
  auto withdrawn = machine().bluetooth().submissions(BRB_SCO_UNREGISTER_SERVER).at(0).as<_BRB_SCO_UNREGISTER_SERVER>();
  EXPECT_EQ(withdrawn.BtAddress, kHeadset);
  // The BRB holds the handle at pointer size and the record as 64 bits, hence the two casts before
  // comparing.
  EXPECT_EQ((ULONGLONG)(ULONG_PTR)withdrawn.ServerHandle, registration.ScoServerHandle);
  // The entry went with it: unregister-all has nothing left to withdraw.
  EXPECT_EQ(call(IOCTL_SCO_UNREGISTER_ALL_SERVERS).status, STATUS_SUCCESS);
  EXPECT_EQ(machine().bluetooth().count(BRB_SCO_UNREGISTER_SERVER), 1u);
}

struct RefusedRegistration {
  const char* name;
  ULONG code;
  SCO_SERVER_REGISTRATION record;
  const char* message;
  // The BRB the refused call would have led to, had it passed the driver's checks.
  USHORT brbNotSent;
};

class ScoServerRefused : public ScoTest, public testing::WithParamInterface<RefusedRegistration> {};

// One good registration is made first, so the test can show that the refused call neither reached
// the stack nor disturbed the list.
TEST_P(ScoServerRefused, FailsBeforeTheStackAndKeepsTheList) {
  const auto& c = GetParam();
  auto kept = registerServer();
  auto r = callRecord(c.code, c.record);
  EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(r.information, 0u);
  EXPECT_TRUE(logged(c.message)) << c.message;
  // The good registration has already sent one register BRB, so a refused register leaves that
  // count at 1, while a refused unregister leaves its count at 0.
  EXPECT_EQ(machine().bluetooth().count(c.brbNotSent), c.brbNotSent == BRB_SCO_REGISTER_SERVER ? 1u : 0u);
  // The registration made before is still listed.
  EXPECT_EQ(call(IOCTL_SCO_UNREGISTER_ALL_SERVERS).status, STATUS_SUCCESS);
  auto withdrawn = machine().bluetooth().submissions(BRB_SCO_UNREGISTER_SERVER);
  ASSERT_EQ(withdrawn.size(), 1u);
  EXPECT_EQ((ULONGLONG)(ULONG_PTR)withdrawn[0].as<_BRB_SCO_UNREGISTER_SERVER>().ServerHandle, kept.ScoServerHandle);
}

// Each case has one zero field: a registration without an address, and a withdrawal with a good
// address but no handle.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScoServerRefused,
    testing::Values(RefusedRegistration{"AddressZero", IOCTL_SCO_REGISTER_SERVER, {0, 0},
                                        "ScoRegisterServerF Failed, for ullBtAddr is BTH_ADDR_NULL",
                                        BRB_SCO_REGISTER_SERVER},
                    RefusedRegistration{"HandleZero", IOCTL_SCO_UNREGISTER_SERVER, {kHeadset, 0},
                                        "ScoUnregisterServerF Failed, for ScoServerHandle being NULL",
                                        BRB_SCO_UNREGISTER_SERVER}),
    [](const auto& info) { return info.param.name; });

TEST_F(ScoServer, AWithdrawalTheStackRefusesKeepsTheEntry) {
  auto registration = registerServer();
  // The fault hits once, so the later unregister-all can withdraw the same entry.
  machine().faults().arm("brb:BRB_SCO_UNREGISTER_SERVER", {.count = 1, .status = STATUS_INVALID_HANDLE});
  auto r = callRecord(IOCTL_SCO_UNREGISTER_SERVER, registration);
  // The stack's own status is passed on to the application, where the driver's argument checks
  // give STATUS_UNSUCCESSFUL.
  EXPECT_EQ(r.status, STATUS_INVALID_HANDLE);
  EXPECT_EQ(r.information, 0u);
  EXPECT_TRUE(logged("ScoUnregisterServerF Failed, for BthSendBrbSynchronouslyF failed"));
  EXPECT_TRUE(logged("ScoUnregisterServerF failed"));
  EXPECT_EQ(call(IOCTL_SCO_UNREGISTER_ALL_SERVERS).status, STATUS_SUCCESS);
  // One refused withdrawal and one by unregister-all. Had the entry been dropped after the
  // refusal, the count would have stayed at 1.
  EXPECT_EQ(machine().bluetooth().count(BRB_SCO_UNREGISTER_SERVER), 2u);
}

TEST_F(ScoServer, UnregisterAllGoesOnPastAFailingWithdrawalAndEmptiesTheList) {
  std::vector<SCO_SERVER_REGISTRATION> registered;
  for (BTH_ADDR address : {kHeadset, kPeer, BTH_ADDR(0x0000AABBCCDD0009ULL)}) registered.push_back(registerServer(address));
  // The first withdrawal passes and the second fails, so the third shows whether the loop went on.
  machine().faults().arm("brb:BRB_SCO_UNREGISTER_SERVER", {.count = 1, .status = STATUS_INVALID_HANDLE, .skip = 1});
  auto r = call(IOCTL_SCO_UNREGISTER_ALL_SERVERS);
  // The failure in the middle is not reported: the call succeeds whatever the stack says to one
  // withdrawal.
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 0u);
  auto withdrawn = machine().bluetooth().submissions(BRB_SCO_UNREGISTER_SERVER);
  ASSERT_EQ(withdrawn.size(), 3u);
  // Withdrawals go out in the order of registration, so position i belongs to server i.
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ((ULONGLONG)(ULONG_PTR)withdrawn[i].as<_BRB_SCO_UNREGISTER_SERVER>().ServerHandle,
              registered[i].ScoServerHandle);
  EXPECT_EQ(call(IOCTL_SCO_UNREGISTER_ALL_SERVERS).status, STATUS_SUCCESS);
  // Still 3 after a second call: the refused server has left the list too. This differs from a
  // single withdrawal, where a refusal keeps the entry.
  EXPECT_EQ(machine().bluetooth().count(BRB_SCO_UNREGISTER_SERVER), 3u);
  // The refused one is still at the stack, and the application can still withdraw it by name.
  EXPECT_EQ(callRecord(IOCTL_SCO_UNREGISTER_SERVER, registered[1]).status, STATUS_SUCCESS);
}

TEST_F(ScoServer, ARegistrationTheListCannotHoldIsWithdrawnAtOnce) {
  // Fails the allocation of the list entry, as the message below confirms. The stack has accepted
  // the registration by then, so the driver must undo it or leave a server that no list knows.
  machine().faults().arm("pool:ifg5", {.count = 1});
  auto r = callRecord(IOCTL_SCO_REGISTER_SERVER, SCO_SERVER_REGISTRATION{kHeadset, 0});
  EXPECT_EQ(r.status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(r.information, 0u);
  EXPECT_TRUE(logged("Failed, for Allocating pScoSrvList failed"));
  // The withdrawal made by the driver itself; the application did not ask for one.
  EXPECT_EQ(machine().bluetooth().count(BRB_SCO_UNREGISTER_SERVER), 1u);
  // The stack forgot it too: the address can be registered again.
  registerServer();
}

TEST_F(ScoServer, ReleaseAllAndTheRemovalWithdrawEveryServer) {
  registerServer();
  EXPECT_EQ(call(IOCTL_RELEASE_ALL).status, STATUS_SUCCESS);
  EXPECT_EQ(machine().bluetooth().count(BRB_SCO_UNREGISTER_SERVER), 1u);
  // A different address and a new entry, so the removal has something of its own to withdraw.
  registerServer(kPeer);
  app.reset();
  ASSERT_EQ(machine().bluetooth().disableLocalService(), STATUS_SUCCESS);
  // One withdrawal by the release and one by the removal. The server released earlier is not
  // withdrawn again.
  EXPECT_EQ(machine().bluetooth().count(BRB_SCO_UNREGISTER_SERVER), 2u);
}

// Connect requests reach the application whatever the link type; only the type differs.
TEST_F(ScoServer, ScoAndEscoRequestsAreReportedAlike) {
  // One registration serves both requests, as its filter covers both link types.
  registerServer();
  for (bool esco : {false, true}) {
    air::ScoId id;
    auto indication = incomingSco(id, esco);
    EXPECT_EQ(indication.RemoteAddress, kHeadset);
    // For example, the second round passes esco as true and must read eScoLinkType.
    EXPECT_EQ(indication.LinkType, ULONG(esco ? eScoLinkType : ScoLinkType));
    EXPECT_EQ(indication.Reserved, 0u);
    EXPECT_NE(indication.ChannelHandle, 0u);
  }
}

TEST_F(ScoServer, AnUnreportableRequestIsDroppedAndTheNextOneArrives) {
  registerServer();
  auto parked = read();  // parked before the fault is armed: its entry is the same pool tag
  // Hits once, so the first request finds no memory for its record and the second does.
  machine().faults().arm("pool:ifg3", {.count = 1});
  // The two requests differ in link type so that the one that arrives can be told apart: the first
  // is SCO, the second eSCO.
  headset->connectSco(false);
  headset->connectSco(true);
  // The parked read stays pending through the dropped request and is completed by the next one,
  // not failed by the loss.
  auto r = parked->wait();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, STATUS_SUCCESS);
  // A read returns the UPSTREAM_HEADER first and the record behind it, hence the offset.
  auto indication = As<SCO_CONNECT_INDICATION>(r->output, sizeof(UPSTREAM_HEADER));
  EXPECT_EQ(As<UPSTREAM_HEADER>(r->output).Type, UPSTREAM_SCO_CONNECT_INDICATION);
  EXPECT_EQ(indication.LinkType, ULONG(eScoLinkType));
  EXPECT_TRUE(logged("ScoIndicateSrvRemoteConnect2AppF failed, for Allocating pRc failed"));
}

}  // namespace
}  // namespace ferrowtest
