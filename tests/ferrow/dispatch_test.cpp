// The dispatch routine: the checks of every code, in order, with their statuses, information
// lengths and messages.
#include "ferrow.h"
#include "ferrow_fixture.h"

namespace ferrowtest {
namespace {

// One row per code whose dispatch retrieves a record: its input one byte short (with no output
// buffer, so the input must be the check that fails), and, for a code that returns a record, its
// output one byte short with the whole input. Either is refused before the operation runs: no
// BRB reaches the stack and no information is reported past the caller's buffer.
struct ShortBuffer {
  // Becomes the last part of the test's name through the generator lambda, so it has to be unique
  // in the table and made of letters and digits.
  const char* name;
  ULONG code;
  // Bytes of zeros sent as input. It is one short in a row that tests the input, the full record
  // size in a row that tests the output, and 0 where the row sends no input record.
  size_t input;
  // Size of the caller's output buffer: 0 in the rows where the input must be refused, otherwise
  // one byte less than the record.
  size_t output;
  const char* message;
};

// Shared by most rows. ConnectResponse and ContinuedRead spell out their own text, because their
// dispatch branches word the message differently.
constexpr const char* kShortInput = "WdfRequestRetrieveInputBufferF failed";
constexpr const char* kShortOutput = "WdfRequestRetrieveOutputBufferF failed";

// Each row is a test of its own, with a machine and a driver that SetUp starts afresh, so a
// message found in the log cannot come from an earlier row.
class DispatchShort : public FerrowTest, public testing::WithParamInterface<ShortBuffer> {};

TEST_P(DispatchShort, OneByteShortIsRefusedBeforeTheOperation) {
  const ShortBuffer& c = GetParam();
  // Starting the driver has already sent BRBs, such as the server registration, so the test
  // compares with this count and not with zero.
  auto before = machine().bluetooth().submissions().size();
  // The zeros carry no valid request, and need not: the length has to be refused before the
  // content matters.
  auto r = call(c.code, std::vector<uint8_t>(c.input), c.output);
  EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(r.information, 0u);
  // An unchanged count shows that the refusal came first. An operation that ran and then failed to
  // return its record could leave a change in the stack that the caller never hears of.
  EXPECT_EQ(machine().bluetooth().submissions().size(), before);
  EXPECT_TRUE(logged(c.message)) << c.message;
}

// A code with a record in both directions has two rows. For IOCTL_L2CAP_REGISTER_PSM the record is
// 8 bytes: 7 in and 0 out fails on the input, while 8 in and 7 out passes the input check and
// fails on the output. When a record changes size, both of its rows have to change with it.
INSTANTIATE_TEST_SUITE_P(
    Catalogue, DispatchShort,
    testing::Values(ShortBuffer{"GetLocalAddress", IOCTL_GET_LOCAL_ADDRESS, 0, 7, kShortOutput},
                    ShortBuffer{"RegisterPsmIn", IOCTL_L2CAP_REGISTER_PSM, 7, 0, kShortInput},
                    ShortBuffer{"RegisterPsmOut", IOCTL_L2CAP_REGISTER_PSM, 8, 7, kShortOutput},
                    ShortBuffer{"SdpPublishIn", IOCTL_SDP_PUBLISH_RECORD, 7, 0, kShortInput},
                    ShortBuffer{"SdpPublishOut", IOCTL_SDP_PUBLISH_RECORD, 8, 7, kShortOutput},
                    ShortBuffer{"SdpRemoveIn", IOCTL_SDP_REMOVE_RECORD, 3, 0, kShortInput},
                    ShortBuffer{"SdpRemoveOut", IOCTL_SDP_REMOVE_RECORD, 4, 3, kShortOutput},
                    ShortBuffer{"SdpServerPsmIn", IOCTL_SDP_RETRIEVE_SERVER_PSM, 15, 0, kShortInput},
                    ShortBuffer{"SdpServerPsmOut", IOCTL_SDP_RETRIEVE_SERVER_PSM, 16, 15, kShortOutput},
                    ShortBuffer{"OpenRemoteIn", IOCTL_L2CAP_OPEN_REMOTE_CONNECTION, 79, 0, kShortInput},
                    ShortBuffer{"OpenRemoteOut", IOCTL_L2CAP_OPEN_REMOTE_CONNECTION, 80, 79, kShortOutput},
                    ShortBuffer{"DisconnectIn", IOCTL_L2CAP_DISCONNECT_CHANNEL, 23, 0, kShortInput},
                    ShortBuffer{"DisconnectOut", IOCTL_L2CAP_DISCONNECT_CHANNEL, 24, 23, kShortOutput},
                    ShortBuffer{"RemoteDeviceState", IOCTL_GET_REMOTE_DEVICE_STATE, 16, 15, kShortOutput},
                    ShortBuffer{"ConnectResponse", IOCTL_L2CAP_SEND_CONNECT_RESPONSE, 95, 0,
                                "WdfRequestRetrieveInputBufferF failed, for tmpTxd --- 96"},
                    ShortBuffer{"PingIn", IOCTL_L2CAP_PING, 95, 0, kShortInput},
                    ShortBuffer{"PingOut", IOCTL_L2CAP_PING, 96, 95, kShortOutput},
                    ShortBuffer{"GetRemoteInfo", IOCTL_GET_REMOTE_INFO, 0, 271, kShortOutput},
                    ShortBuffer{"GetDeletedDevice", IOCTL_GET_DELETED_DEVICE, 0, 271, kShortOutput},
                    ShortBuffer{"ObtainDeletedService", IOCTL_OBTAIN_DELETED_SERVICE, 0, 15, kShortOutput},
                    ShortBuffer{"ContinuedRead", IOCTL_CONTINUED_READ, 7, 0, "WdfRequestRetrieveInputBufferF failed "},
                    ShortBuffer{"ScoRegisterIn", IOCTL_SCO_REGISTER_SERVER, 15, 0, kShortInput},
                    ShortBuffer{"ScoRegisterOut", IOCTL_SCO_REGISTER_SERVER, 16, 15, kShortOutput},
                    ShortBuffer{"ScoUnregisterIn", IOCTL_SCO_UNREGISTER_SERVER, 15, 0, kShortInput},
                    ShortBuffer{"ScoUnregisterOut", IOCTL_SCO_UNREGISTER_SERVER, 16, 15, kShortOutput},
                    ShortBuffer{"ScoOpenIn", IOCTL_SCO_OPEN_REMOTE_CONNECTION, 31, 0, kShortInput},
                    ShortBuffer{"ScoOpenOut", IOCTL_SCO_OPEN_REMOTE_CONNECTION, 32, 31, kShortOutput},
                    ShortBuffer{"ScoDisconnectIn", IOCTL_SCO_DISCONNECT_CHANNEL, 23, 0, kShortInput},
                    ShortBuffer{"ScoDisconnectOut", IOCTL_SCO_DISCONNECT_CHANNEL, 24, 23, kShortOutput},
                    ShortBuffer{"ScoResponse", IOCTL_SCO_SEND_CONNECT_RESPONSE, 47, 0, kShortInput}),
    [](const auto& info) { return info.param.name; });

using Dispatch = FerrowTest;

// A control code packs device type, function, access and method, and dispatch has to match the
// whole value. 0x222045 differs from a buffered code for function 0x811 only in its low two bits,
// and the last entry carries another device type than the 0x22 of the rest.
TEST_F(Dispatch, CodesOutsideTheCatalogueAreInvalid) {
  for (ULONG code : {0x222000u, 0x222084u /* 0x821 buffered */, 0x222045u /* 0x811 in-direct */, 0x2221FCu,
                     ULONG(CTL_CODE(FILE_DEVICE_BLUETOOTH, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS))}) {
    // Eight bytes each way give the call real buffers, so the refusal is about the code and not
    // about a missing buffer.
    auto r = call(code, std::vector<uint8_t>(8), 8);
    EXPECT_EQ(r.status, STATUS_INVALID_DEVICE_REQUEST) << std::hex << code;
    EXPECT_EQ(r.information, 0u);
  }
}

// The driver obtains the address while it starts, before this test body runs. The count is taken
// after that, and three successful requests must leave it as it was, so the answers come from the
// stored address.
TEST_F(Dispatch, LocalAddressIsAskedOfTheRadioOnlyOnce) {
  auto asked = machine().bluetooth().count(BRB_HCI_GET_LOCAL_BD_ADDR);
  for (int i = 0; i < 3; ++i) {
    auto r = call(IOCTL_GET_LOCAL_ADDRESS, {}, 8);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 8u);
    EXPECT_EQ(As<BTH_ADDR>(r.output), kLocalAddress);
  }
  EXPECT_EQ(machine().bluetooth().count(BRB_HCI_GET_LOCAL_BD_ADDR), asked);
}

// Having nothing to release counts as success, so a client can send these codes without knowing
// whether anything is registered or connected.
TEST_F(Dispatch, ReleaseAllAndTheUnregisterAllCodesSucceedOnEmptyLists) {
  // The casts give the elements one type, which a range-for over a braced list needs in order to
  // deduce it.
  for (ULONG code : {ULONG(IOCTL_RELEASE_ALL), ULONG(IOCTL_L2CAP_UNREGISTER_ALL_PSMS),
                     ULONG(IOCTL_SCO_UNREGISTER_ALL_SERVERS), ULONG(IOCTL_SCO_DISCONNECT_ALL)}) {
    auto r = call(code);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 0u);
  }
  // An empty list must also cost no BRB: success here means that nothing was sent, not that the
  // stack accepted a withdrawal.
  EXPECT_EQ(machine().bluetooth().count(BRB_UNREGISTER_PSM), 0u);
  EXPECT_EQ(machine().bluetooth().count(BRB_SCO_UNREGISTER_SERVER), 0u);
}

// ---------------------------------------------------------------------------------------------
// Write-length checks
struct WriteCase {
  const char* name;
  ULONG code;
  // Total bytes sent, header included: 32 is a bare L2CAP write header and 28 a bare SCO one.
  size_t input;
  // The payload length that the header claims. It is independent of the bytes really sent, which
  // lets a row make the two disagree.
  ULONG bufLength;
  // Size of the output buffer. The L2CAP write requires it to equal the input length, the SCO
  // write does not.
  size_t output;
  NTSTATUS status;
  const char* message;  // nullptr: passes every dispatch check
};

class WriteChecks : public FerrowTest, public testing::WithParamInterface<WriteCase> {};

// The header length is checked first, then the claimed payload length, then, for L2CAP only, that
// both buffers have the same length. Each row passes the checks before the one it is meant to
// fail.
TEST_P(WriteChecks, AreMadeInOrderWithoutWrapping) {
  const WriteCase& c = GetParam();
  std::vector<uint8_t> input(c.input, 0);
  // Offset of the claimed length, which is the last field of either header: 28 + 4 = 32 bytes for
  // L2CAP and 24 + 4 = 28 for SCO.
  size_t at = c.code == IOCTL_L2CAP_WRITE_READ_CHANNEL ? 28 : 24;
  // The short-head rows have no room for the field. With 31 bytes, 28 + 4 is past the end, so the
  // copy is skipped and does not write beyond the vector.
  if (input.size() >= at + 4) std::memcpy(input.data() + at, &c.bufLength, 4);
  auto r = call(c.code, input, c.output);
  // Every row expects the same status, even those that reach the operation, so only the message
  // tells which check refused the request.
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.information, 0u);
  if (c.message) {
    EXPECT_TRUE(logged(c.message)) << c.message;
  }
}

// In L2capNoWrap, 32 + 0xFFFFFFFF in 32 bits would wrap to 31 and seem to fit in the 40 bytes
// sent; the SCO row would wrap to 27 in the same way. L2capLengthsDiffer claims 8, and 32 + 8 = 40
// agrees with its input, so only the 48-byte output can fail it. ScoLengthsDiffer is just as
// consistent, 28 + 8 = 36, and gets through with a 64-byte output.
INSTANTIATE_TEST_SUITE_P(
    Lengths, WriteChecks,
    testing::Values(
        WriteCase{"L2capShortHead", IOCTL_L2CAP_WRITE_READ_CHANNEL, 31, 0, 31, STATUS_UNSUCCESSFUL,
                  "Failed for InputBufferLength 31 < L2CAP_WRITEREAD_HEAD_LEN"},
        // Passes every check and reaches the operation, which knows no such channel.
        WriteCase{"L2capEmpty", IOCTL_L2CAP_WRITE_READ_CHANNEL, 32, 0, 32, STATUS_UNSUCCESSFUL,
                  "L2capWriteReadChannelF failed, for connection NOT found"},
        WriteCase{"L2capOneTooMany", IOCTL_L2CAP_WRITE_READ_CHANNEL, 32, 1, 32, STATUS_UNSUCCESSFUL,
                  "Failed for pRdWrt->bufLength 1 is wrong"},
        WriteCase{"L2capNoWrap", IOCTL_L2CAP_WRITE_READ_CHANNEL, 40, 0xFFFFFFFF, 40, STATUS_UNSUCCESSFUL,
                  "Failed for pRdWrt->bufLength -1 is wrong"},
        WriteCase{"L2capLengthsDiffer", IOCTL_L2CAP_WRITE_READ_CHANNEL, 40, 8, 48, STATUS_UNSUCCESSFUL,
                  "Failed for InputBufferLength 40 is NOT identical to OutputBufferLength 48"},
        WriteCase{"ScoShortHead", IOCTL_SCO_WRITE_CHANNEL, 27, 0, 27, STATUS_UNSUCCESSFUL,
                  "Failed for InputBufferLength 27 < SCO_WRITE_HEADER_LEN"},
        WriteCase{"ScoOneTooMany", IOCTL_SCO_WRITE_CHANNEL, 28, 1, 28, STATUS_UNSUCCESSFUL,
                  "Failed for pScoWrt->bufLength 1 is wrong"},
        WriteCase{"ScoNoWrap", IOCTL_SCO_WRITE_CHANNEL, 40, 0xFFFFFFFF, 40, STATUS_UNSUCCESSFUL,
                  "Failed for pScoWrt->bufLength -1 is wrong"},
        // No equality check for SCO: it reaches the operation, which knows no such link.
        WriteCase{"ScoLengthsDiffer", IOCTL_SCO_WRITE_CHANNEL, 36, 8, 64, STATUS_UNSUCCESSFUL,
                  "ScoWriteChannelF failed, for connection NOT found"}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// PSM registration and ping through the dispatch routine.
using Psm = FerrowTest;

// A register request with PSM 0 leaves the choice to the stack, and the chosen value comes back in
// the same record. The client has to keep it, since unregistering takes the PSM itself.
TEST_F(Psm, ZeroAsksTheStackToChooseAndUnregisteringClearsTheRecord) {
  L2CAP_PSM_RECORD record{L2CAP_PSM_SELECTOR_REGISTER, 0, 0xBEEF};
  auto r = callRecord(IOCTL_L2CAP_REGISTER_PSM, record);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 8u);
  auto chosen = As<L2CAP_PSM_RECORD>(r.output);
  EXPECT_NE(chosen.Psm, 0);
  // Registration fills in the PSM and leaves the caller's other field alone, unlike the unregister
  // below.
  EXPECT_EQ(chosen.Reserved, 0xBEEF);

  // A selector of 2 unregisters here, and 0 does so in the tests below.
  L2CAP_PSM_RECORD unregister{2, chosen.Psm, 0xBEEF};
  r = callRecord(IOCTL_L2CAP_REGISTER_PSM, unregister);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  auto cleared = As<L2CAP_PSM_RECORD>(r.output);
  EXPECT_EQ(cleared.Psm, 0);
  // 0xBEEF was sent and zero comes back, which shows that the driver clears this field too and not
  // just the PSM.
  EXPECT_EQ(cleared.Reserved, 0);
  EXPECT_EQ(machine().bluetooth().count(BRB_UNREGISTER_PSM), 1u);
}

// Zero means "choose one" only when registering. For an unregister it names no PSM, so the driver
// refuses it before it builds a BRB.
TEST_F(Psm, UnregisteringZeroSendsNothing) {
  L2CAP_PSM_RECORD record{0, 0, 0};
  auto r = callRecord(IOCTL_L2CAP_REGISTER_PSM, record);
  EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(r.information, 0u);
  EXPECT_EQ(machine().bluetooth().count(BRB_UNREGISTER_PSM), 0u);
  EXPECT_TRUE(logged("L2capUnregisterPSMF --- Unregister PSM ---- 0x0  Failed, for being 0"));
}

// The list keeps one entry for each registration, duplicates included: 0x1001, 0x1003 and 0x1001
// again make three entries and so three withdrawals.
TEST_F(Psm, UnregisterAllWithdrawsEveryEntryAndTheStopReleasesThem) {
  for (USHORT psm : {0x1001, 0x1003, 0x1001}) {
    L2CAP_PSM_RECORD record{L2CAP_PSM_SELECTOR_REGISTER, psm, 0};
    ASSERT_EQ(callRecord(IOCTL_L2CAP_REGISTER_PSM, record).status, STATUS_SUCCESS);
  }
  EXPECT_EQ(call(IOCTL_L2CAP_UNREGISTER_ALL_PSMS).status, STATUS_SUCCESS);
  EXPECT_EQ(machine().bluetooth().count(BRB_UNREGISTER_PSM), 3u);
  // The second call finds the list empty. The count staying at 3 shows that the first call removed
  // the entries as well as withdrawing them.
  EXPECT_EQ(call(IOCTL_L2CAP_UNREGISTER_ALL_PSMS).status, STATUS_SUCCESS);
  EXPECT_EQ(machine().bluetooth().count(BRB_UNREGISTER_PSM), 3u);
}

// 0x1001 is listed twice: withdrawing it takes both entries, so the next unregister-all has
// only 0x1003 left to withdraw.
TEST_F(Psm, UnregisteringAPsmDropsEveryEntryThatHoldsIt) {
  for (USHORT psm : {0x1001, 0x1003, 0x1001}) {
    L2CAP_PSM_RECORD record{L2CAP_PSM_SELECTOR_REGISTER, psm, 0};
    ASSERT_EQ(callRecord(IOCTL_L2CAP_REGISTER_PSM, record).status, STATUS_SUCCESS);
  }
  // One request for 0x1001 has to clear both of its entries while sending a single BRB.
  L2CAP_PSM_RECORD unregister{0, 0x1001, 0};
  ASSERT_EQ(callRecord(IOCTL_L2CAP_REGISTER_PSM, unregister).status, STATUS_SUCCESS);
  EXPECT_EQ(call(IOCTL_L2CAP_UNREGISTER_ALL_PSMS).status, STATUS_SUCCESS);
  auto withdrawn = machine().bluetooth().submissions(BRB_UNREGISTER_PSM);
  // The first BRB comes from the explicit unregister and the second from unregister-all. A third
  // would mean that the duplicate entry had stayed listed and been withdrawn twice.
  ASSERT_EQ(withdrawn.size(), 2u);
  EXPECT_EQ(withdrawn[1].as<struct _BRB_PSM>().Psm, 0x1003);
}

// The stack refuses the first withdrawal: the others are still sent and the list ends empty.
TEST_F(Psm, UnregisterAllGoesOnAfterAWithdrawalFails) {
  for (USHORT psm : {0x1001, 0x1003, 0x1005}) {
    L2CAP_PSM_RECORD record{L2CAP_PSM_SELECTOR_REGISTER, psm, 0};
    ASSERT_EQ(callRecord(IOCTL_L2CAP_REGISTER_PSM, record).status, STATUS_SUCCESS);
  }
  // With a count of 1 the fault hits the first withdrawal alone, and the two after it succeed.
  machine().faults().arm("brb:BRB_UNREGISTER_PSM", {.count = 1, .status = STATUS_DEVICE_NOT_READY});
  auto r = call(IOCTL_L2CAP_UNREGISTER_ALL_PSMS);
  // The request reports success although one withdrawal failed; the log is where the failure
  // shows.
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 0u);
  // The refused BRB is counted too, so 3 means that the loop did not stop at the failure.
  EXPECT_EQ(machine().bluetooth().count(BRB_UNREGISTER_PSM), 3u);
  EXPECT_TRUE(logged("L2capUnregisterPSMF Failed, for BthSendBrbSynchronouslyF failed"));
  EXPECT_EQ(call(IOCTL_L2CAP_UNREGISTER_ALL_PSMS).status, STATUS_SUCCESS);
  EXPECT_EQ(machine().bluetooth().count(BRB_UNREGISTER_PSM), 3u);  // nothing was left listed
}

// The stack accepts the PSM before the driver allocates its list entry. When that allocation
// fails, the driver must take the registration back, or the PSM would stay registered with no
// entry for a later unregister-all to find.
TEST_F(Psm, APsmTheListCannotHoldIsWithdrawnAtOnce) {
  machine().faults().arm("pool:ifg4", {.count = 1});
  L2CAP_PSM_RECORD record{L2CAP_PSM_SELECTOR_REGISTER, 0x1005, 0};
  auto r = callRecord(IOCTL_L2CAP_REGISTER_PSM, record);
  EXPECT_EQ(r.status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(r.information, 0u);
  EXPECT_TRUE(logged("Failed, for Allocating pPsmList failed"));
  // This one BRB is the undo: no test step asks for an unregister.
  EXPECT_EQ(machine().bluetooth().count(BRB_UNREGISTER_PSM), 1u);
}

// The length asked for, 100, exceeds the record's 40-byte data area. The driver has to cut it
// before copying, or it would read past that area.
TEST_F(Psm, PingSendsAtMostFortyBytesAndStoresTheAnswer) {
  machine().air().addDevice({.address = 0x0000AABBCCDDEEFFULL, .name = "Echo"});
  L2CAP_PING_RECORD ping{};
  ping.RemoteAddress = 0x0000AABBCCDDEEFFULL;
  ping.EchoDataLength = 100;
  // The bytes run from 1 to 40, so neither a zeroed answer nor a shifted copy can pass the
  // comparison.
  for (int i = 0; i < 40; ++i) ping.EchoData[i] = UCHAR(i + 1);
  auto r = callRecord(IOCTL_L2CAP_PING, ping);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 96u);
  auto answer = As<L2CAP_PING_RECORD>(r.output);
  EXPECT_EQ(answer.ResponseLength, 40u);
  EXPECT_EQ(std::memcmp(answer.ResponseData, ping.EchoData, 40), 0);
  // Looks at the BRB as the stack received it, since the length in the answer alone would not show
  // how much was sent.
  auto sent = machine().bluetooth().submissions(BRB_L2CA_PING).back().as<struct _BRB_L2CA_PING>();
  EXPECT_EQ(sent.DataLength, 40);
}

// The stack's answer area holds 44 bytes: an answer that long is cut to the record's 40, which
// end the 96-byte record.
TEST_F(Psm, APingAnswerLongerThanTheRecordsAreaIsCutToFortyBytes) {
  auto device = machine().air().addDevice({.address = 0x0000AABBCCDDEEFFULL, .name = "Chatty"});
  // Fills the stack's whole answer area with 0xA0 to 0xCB. The last four bytes, 0xC8 to 0xCB, are
  // the ones that must not reach the record.
  std::vector<uint8_t> answer(MAX_L2CAP_PING_DATA_LENGTH);
  for (size_t i = 0; i < answer.size(); ++i) answer[i] = uint8_t(0xA0 + i);
  device->setPingResponse(answer);
  L2CAP_PING_RECORD ping{};
  ping.RemoteAddress = 0x0000AABBCCDDEEFFULL;
  // Sending 4 bytes and receiving 40 shows that the answer's length is taken from the device and
  // not from the request.
  ping.EchoDataLength = 4;
  auto r = callRecord(IOCTL_L2CAP_PING, ping);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 96u);
  auto got = As<L2CAP_PING_RECORD>(r.output);
  EXPECT_EQ(got.ResponseLength, 40u);
  EXPECT_EQ(std::vector<uint8_t>(got.ResponseData, got.ResponseData + 40),
            std::vector<uint8_t>(answer.begin(), answer.begin() + 40));
}

// No device was added to the air, so the ping fails in the stack and not in a length check. The
// test requires a failure status without fixing which one.
TEST_F(Psm, PingOfAnAbsentDeviceFails) {
  L2CAP_PING_RECORD ping{};
  ping.RemoteAddress = 0x0000010203040506ULL;
  auto r = callRecord(IOCTL_L2CAP_PING, ping);
  EXPECT_FALSE(NT_SUCCESS(r.status));
  EXPECT_EQ(r.information, 0u);
  EXPECT_TRUE(logged("L2capPingF Failed, for BthSendBrbSynchronouslyF failed"));
}

TEST_F(Dispatch, WhileStoppingContinuedReadsAreRefusedButWritesStillDispatched) {
  // Sets the driver's own flag directly, so the device is still started and only the dispatch
  // check on the flag is exercised.
  _gGlobalInfo->bStopping = TRUE;
  CONTI_READ_REQUEST read{256, 0};
  auto r = call(IOCTL_CONTINUED_READ, Bytes(read), 256);
  EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(logged("Failed for bStopping being TRUE"));
  // Thirty-two zero bytes form a bare header with a claimed length of 0, which passes the length
  // checks. The "NOT found" message then proves that the write got as far as the operation.
  std::vector<uint8_t> write(32, 0);
  EXPECT_EQ(call(IOCTL_L2CAP_WRITE_READ_CHANNEL, write, 32).status, STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(logged("L2capWriteReadChannelF failed, for connection NOT found"));
  // Restored so that TearDown shuts down a driver in its normal state. The checks above are
  // EXPECTs, which do not leave the function, so this line is reached even when one fails.
  _gGlobalInfo->bStopping = FALSE;
}

}  // namespace
}  // namespace ferrowtest
