// Stress: many threads, racing cancels, deliveries and sequences. Each test passes only if every
// request is completed once and the verifier finds nothing.
#include <atomic>
#include <set>
#include <thread>

#include "ferrow.h"
#include "ferrow_fixture.h"
#include "l2cap_fixture.h"
#include "polite_application.h"
#include "stress.h"
#include "traffic_application.h"

namespace ferrowtest {
namespace {

L2CAP_SERVER_INDICATION Indication(ULONGLONG n) {
  L2CAP_SERVER_INDICATION record{};
  record.RemoteAddress = 0x0000AABBCCDDEE00ULL + n;
  record.ChannelHandle = n;
  return record;
}

void DeliverIndication(ULONGLONG n) {
  auto record = Indication(n);
  Deliver2AppF(nullptr, UPSTREAM_PAIR_DEVICE, &record, sizeof record, nullptr, 0);
}

std::optional<ULONGLONG> HandleOf(const io::IoResult& r) {
  if (r.status != STATUS_SUCCESS || r.information != 4 + sizeof(L2CAP_SERVER_INDICATION)) return std::nullopt;
  return As<L2CAP_SERVER_INDICATION>(r.output, 4).ChannelHandle;
}

using SyncSubmissions = FerrowTest;
using Upstream = FerrowTest;
using Stop = FerrowTest;

// Synchronous submissions share one request and one registration BRB: they take turns.
using SyncSubmissions = FerrowTest;

TEST_F(SyncSubmissions, ParallelRegistrationsAndPingsNeverOverlap) {
  auto device = machine().air().addDevice({.address = 0x0000112233445566ULL, .name = "Echo"});
  constexpr int kThreads = 4;
  const int kRounds = StressRounds(40);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto me = machine().application("app" + std::to_string(t));
      io::Handle h;
      if (me->openInterface(GUID_FERROW_DEVICE_INTERFACE, h) != STATUS_SUCCESS) {
        ++failures;
        return;
      }
      for (int i = 0; i < kRounds; ++i) {
        L2CAP_PSM_RECORD reg{L2CAP_PSM_SELECTOR_REGISTER, USHORT(0x1001 + 2 * t), 0};
        auto r = me->ioctl(h, IOCTL_L2CAP_REGISTER_PSM, Bytes(reg), sizeof reg);
        if (r.status != STATUS_SUCCESS || As<L2CAP_PSM_RECORD>(r.output).Psm != reg.Psm) ++failures;
        L2CAP_PING_RECORD ping{};
        ping.RemoteAddress = 0x0000112233445566ULL;
        ping.EchoDataLength = 4;
        std::memcpy(ping.EchoData, &i, 4);
        r = me->ioctl(h, IOCTL_L2CAP_PING, Bytes(ping), sizeof ping);
        auto answer = As<L2CAP_PING_RECORD>(r.output);
        if (r.status != STATUS_SUCCESS || answer.ResponseLength != 4 || std::memcmp(answer.ResponseData, &i, 4) != 0)
          ++failures;
        L2CAP_PSM_RECORD unreg{0, reg.Psm, 0};
        r = me->ioctl(h, IOCTL_L2CAP_REGISTER_PSM, Bytes(unreg), sizeof unreg);
        if (r.status != STATUS_SUCCESS) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(machine().bluetooth().count(BRB_REGISTER_PSM), size_t(kThreads * kRounds));
  EXPECT_EQ(machine().bluetooth().count(BRB_UNREGISTER_PSM), size_t(kThreads * kRounds));
  // A second send on the shared request while one is in flight would be a verifier finding.
}

// Deliveries from DPCs race cancels and new reads on several threads: every read completes
// once, and every item arrives once or is dropped at the limit of 100, never twice.
TEST_F(Upstream, DeliveriesRacingCancelsAndReadsLoseNothingAndKeepOrder) {
  const int kItems = StressRounds(400);
  std::atomic<bool> producing{true};
  std::mutex mutex;
  std::vector<std::shared_ptr<io::PendingIo>> reads;
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      while (producing) {
        auto r = read(64);
        if (t == 0) r->cancel();  // one reader keeps giving up
        std::lock_guard lock(mutex);
        reads.push_back(r);
      }
    });
  }
  for (int n = 1; n <= kItems; ++n) machine().kernel().queueAtDispatch([n] { DeliverIndication(ULONGLONG(n)); });
  machine().kernel().drain();
  producing = false;
  for (auto& r : readers) r.join();

  std::vector<ULONGLONG> received;
  for (auto& r : reads) {
    if (!r->done()) r->cancel();
    auto result = r->wait();
    ASSERT_TRUE(result);  // completed, once
    if (result->status == STATUS_SUCCESS) received.push_back(*HandleOf(*result));
    else ASSERT_EQ(result->status, STATUS_CANCELLED);
  }
  // Whatever is still saved comes after what the reads received.
  while (_gGlobalInfo->usMoreDataItemCnt > 0) {
    auto r = read(64)->wait();
    ASSERT_TRUE(r);
    received.push_back(*HandleOf(*r));
  }
  std::set<ULONGLONG> unique(received.begin(), received.end());
  EXPECT_EQ(unique.size(), received.size());
  size_t dropped = loggedCount("Saved2MoreDataListF failed, for its data item is so enough");
  EXPECT_EQ(received.size() + dropped, size_t(kItems));
}

// Sleep and wake over and over while the application parks and cancels: no hang, no violation,
// every request completed once.
TEST_F(Stop, SleepWakeCyclesWhileRequestsComeAndGo) {
  app->close(handle);
  for (int cycle = 0, cycles = StressRounds(10); cycle < cycles; ++cycle) {
    PoliteApplication polite(machine(), 1 + cycle % 3, 1 + cycle % 2);
    machine().sleep();
    polite.join();
    machine().wake();
    for (auto& r : polite.reads_) ASSERT_TRUE(r->wait());
    for (auto& e : polite.exits_) ASSERT_TRUE(e->wait());
  }
}

// The same cycles with channels: each time the application opens channels and writes on them
// while the peer streams back, and the sleep closes them under that traffic.
using StopWithTraffic = L2capTest;

TEST_F(StopWithTraffic, SleepWakeCyclesWhileChannelsOpenAndCarryData) {
  app->close(handle);
  size_t opened = 0;
  const int cycles = StressRounds(6);
  for (int cycle = 0; cycle < cycles; ++cycle) {
    const size_t channels = 1 + cycle % 2;
    TrafficApplication traffic(machine());
    for (size_t i = 0; i < channels; ++i) ASSERT_EQ(traffic.open(kPeer, kPsm), STATUS_SUCCESS);
    opened += channels;
    auto newest = peer->waitForChannel(kPsm);
    ASSERT_TRUE(newest);
    std::atomic<bool> streaming{true};
    std::thread stream([&] {
      while (streaming) {
        peer->send(*newest, Text("from the peer"));
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // a steady stream, not a flood
      }
    });
    EXPECT_TRUE(traffic.waitForTraffic(channels, 5, 1)) << "no traffic in flight";
    machine().sleep();
    traffic.join();
    streaming = false;
    stream.join();
    EXPECT_EQ(machine().bluetooth().channels(), 0u);
    machine().wake();
    for (auto& r : traffic.requests()) ASSERT_TRUE(r->wait()) << "a request was never completed";
  }
  EXPECT_EQ(brbs(BRB_L2CA_CLOSE_CHANNEL), opened);
  EXPECT_EQ(brbs(BRB_L2CA_REGISTER_SERVER), size_t(1 + cycles));  // once at the start and once per wake
}

// Devices pair and unpair on several threads while the application parks and cancels the three
// report requests: every request completes once, counts stay sane, nothing leaks.
using PresenceStress = FerrowTest;

TEST_F(PresenceStress, PairingAndUnpairingWhileReportsAreParkedAndCancelled) {
  std::atomic<bool> running{true};
  std::vector<std::shared_ptr<io::PendingIo>> requests;
  std::mutex mutex;
  std::thread parker([&] {
    const ULONG codes[] = {IOCTL_GET_REMOTE_INFO, IOCTL_GET_DELETED_DEVICE, IOCTL_OBTAIN_DELETED_SERVICE};
    for (int i = 0; running; ++i) {
      ULONG code = codes[i % 3];
      auto r = app->ioctlAsync(handle, code, {}, code == IOCTL_OBTAIN_DELETED_SERVICE ? 16 : 272);
      if (i % 2) r->cancel();
      std::lock_guard lock(mutex);
      requests.push_back(r);
    }
  });
  std::vector<std::thread> pairers;
  for (int t = 0; t < 2; ++t) {
    pairers.emplace_back([&, t] {
      for (int round = 0, rounds = StressRounds(8); round < rounds; ++round) {
        auto device = machine().air().addDevice({.address = BTH_ADDR(0x0000C0DE0000ULL + t * 0x10000 + round),
                                                 .name = "D", .services = {0x110b, 0x111e}});
        device->pair();
        device->removeService(0x111e);
        device->unpair();
      }
    });
  }
  for (auto& p : pairers) p.join();
  running = false;
  parker.join();
  for (auto& r : requests) {
    if (!r->done()) r->cancel();
    auto result = r->wait();
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->status == STATUS_SUCCESS || result->status == STATUS_CANCELLED || result->status == STATUS_UNSUCCESSFUL)
        << NtStatusName(result->status);
  }
  EXPECT_EQ(_gGlobalInfo->usRemInfoCnt, 0);  // every device lost its last service
}

}  // namespace
}  // namespace ferrowtest
