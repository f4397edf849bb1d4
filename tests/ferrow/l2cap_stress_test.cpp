// Stress on L2CAP channels: application threads open channels, write and close them while the
// remote side hangs up channels at random. Every request ends once, every channel is reported
// connected once and closed once, and nothing hangs.
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <tuple>

#include "ferrow.h"
#include "l2cap_fixture.h"
#include "link_collector.h"
#include "stress.h"

namespace ferrowtest {
namespace {

constexpr auto kBound = std::chrono::seconds(30);  // generous: a wait this long means a hang

using Collector = LinkCollector<L2capTraffic>;

// The air channels the application threads have open, for the remote side to hang up.
class LiveChannels {
 public:
  void add(std::shared_ptr<air::Device> device, air::ChannelId id) {
    std::lock_guard lock(mutex_);
    live_.push_back({std::move(device), id});
  }
  void remove(air::ChannelId id) {
    std::lock_guard lock(mutex_);
    std::erase_if(live_, [&](auto& entry) { return entry.second == id; });
  }
  std::optional<std::pair<std::shared_ptr<air::Device>, air::ChannelId>> takeAny(std::mt19937& random) {
    std::lock_guard lock(mutex_);
    if (live_.empty()) return std::nullopt;
    size_t i = std::uniform_int_distribution<size_t>(0, live_.size() - 1)(random);
    auto entry = live_[i];
    live_.erase(live_.begin() + i);
    return entry;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::shared_ptr<air::Device>, air::ChannelId>> live_;
};

class L2capStress : public L2capTest {
 protected:
  // A request of the application's, waited for with a bound: nothing when it never completed.
  template <class T>
  std::optional<io::IoResult> bounded(ULONG code, const T& record, size_t outputLength = sizeof(T)) {
    return app->ioctlAsync(handle, code, Bytes(record), outputLength)->wait(kBound);
  }
};

// Each application thread talks to a peer of its own, so that the peer's newest channel is the
// one the thread just opened; half of the peers echo what they receive.
TEST_F(L2capStress, ChannelsOpenedWrittenAndClosedWhileThePeersHangUp) {
  constexpr int kThreads = 4, kWrites = 2;
  const int kRounds = StressRounds(8);  // the collector keeps reads parked: the saved list never fills
  const unsigned seed = StressSeed("l2cap stress", 20261214u);
  RecordProperty("seed", std::to_string(seed));

  std::vector<std::shared_ptr<air::Device>> peers;
  for (int t = 0; t < kThreads; ++t) {
    air::DeviceSetup setup{.address = kPeer + 0x10 + t, .name = "Stress" + std::to_string(t)};
    setup.dataMode = t % 2 == 0 ? air::DataMode::Echo : air::DataMode::Record;
    peers.push_back(machine().air().addDevice(setup));
    peers.back()->listen(kPsm, air::Listen::Accept);
  }

  Collector collector([this] { return read(4096); });
  LiveChannels live;
  std::atomic<int> failures{0}, writesDone{0}, hangUps{0}, writesSent{0}, writesCancelled{0};
  std::atomic<int> running{kThreads};
  std::mutex failureMutex;
  std::vector<std::string> failureNotes;
  auto fail = [&](std::string note) {
    ++failures;
    std::lock_guard lock(failureMutex);
    if (failureNotes.size() < 10) failureNotes.push_back(std::move(note));
  };

  // Per thread: its air channels and the writes that succeeded, which are what a recording peer
  // received.
  std::vector<std::vector<air::ChannelId>> airChannels(kThreads);
  std::vector<size_t> sentBy(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(seed + t);
      auto peer = peers[t];
      for (int round = 0; round < kRounds; ++round) {
        auto opened = bounded(IOCTL_L2CAP_OPEN_REMOTE_CONNECTION, OpenRequest(kPsm, 1024, peer->address()));
        if (!opened || opened->status != STATUS_SUCCESS) {
          fail(opened ? "open " + std::string(NtStatusName(opened->status)) : "open never completed");
          continue;
        }
        auto outcome = collector.openOutcome(peer->address());
        if (!outcome) {
          fail("no open outcome");
          break;
        }
        if (outcome->State != ConnectionStateConnected) continue;  // counted as failed by the collector
        auto key = outcome->Key;
        auto id = peer->waitForChannel(kPsm);
        if (!id) {
          fail("no air channel");
          break;
        }
        live.add(peer, *id);
        airChannels[t].push_back(*id);
        for (int w = 0; w < kWrites; ++w) {
          auto text = Text("t" + std::to_string(t) + "r" + std::to_string(round) + "w" + std::to_string(w));
          auto pending = writeAsync(key, text);
          bool cancelled = random() % 4 == 0;
          if (cancelled) pending->cancel();
          auto r = pending->wait(kBound);
          if (!r) {
            fail("write never completed");
            continue;
          }
          ++writesDone;
          bool good = (r->status == STATUS_SUCCESS && r->information == text.size()) ||
                      (r->status == STATUS_CANCELLED && cancelled && r->information == 0) ||
                      // The channel went: off the list, closing, or already gone at the stack.
                      ((r->status == STATUS_UNSUCCESSFUL || r->status == STATUS_CONNECTION_DISCONNECTED ||
                        r->status == STATUS_INVALID_HANDLE) &&
                       r->information == 0);
          if (!good) fail("write " + std::string(NtStatusName(r->status)) + " " + std::to_string(r->information));
          if (r->status == STATUS_SUCCESS) {
            ++writesSent;
            ++sentBy[t];
          }
          if (r->status == STATUS_CANCELLED) ++writesCancelled;
        }
        live.remove(*id);
        auto closed = bounded(IOCTL_L2CAP_DISCONNECT_CHANNEL, key);
        // Not found once the remote side's hang-up took it off the list first.
        if (!closed || (closed->status != STATUS_SUCCESS && closed->status != STATUS_UNSUCCESSFUL))
          fail(closed ? "disconnect " + std::string(NtStatusName(closed->status)) : "disconnect never completed");
      }
      --running;
    });
  }
  std::thread hangUp([&] {
    std::mt19937 random(seed ^ 0x5A5A5A5Au);
    while (running > 0) {
      if (random() % 3 == 0) {
        if (auto entry = live.takeAny(random)) {
          entry->first->disconnect(entry->second);
          ++hangUps;
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));  // pacing only
    }
  });
  for (auto& th : threads) th.join();
  hangUp.join();

  // The marker goes up once every channel is reported closed: what came before it is all there
  // is. A later second record for a channel would need a second close, which the count of close
  // BRBs below rules out.
  EXPECT_TRUE(collector.waitSettled()) << "a channel was never reported closed (seed " << seed << ")";
  L2CAP_SERVER_INDICATION marker{1, 2, {}, 3};
  Deliver2AppF(nullptr, UPSTREAM_PAIR_DEVICE, &marker, sizeof marker, nullptr, 0);
  EXPECT_EQ(collector.waitMarker(), std::optional<USHORT>(UPSTREAM_PAIR_DEVICE));
  collector.stop();

  for (auto& note : failureNotes) ADD_FAILURE() << note << " (seed " << seed << ")";
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(writesDone.load(), kThreads * kRounds * kWrites);
  auto counts = collector.counts();
  int channels = 0;
  for (auto& [key, c] : counts) {
    if (!c.connected && !c.disconnected && !c.failed) continue;  // data only: checked below
    ++channels;
    EXPECT_EQ(c.connected, 1) << "handle " << std::get<1>(key) << " (seed " << seed << ")";
    EXPECT_EQ(c.disconnected, 1) << "handle " << std::get<1>(key) << " (seed " << seed << ")";
    EXPECT_EQ(c.failed + c.other, 0) << "handle " << std::get<1>(key);
    // The exchange that comes with every open, under the channel's own key.
    EXPECT_EQ(c.configuration, 2) << "handle " << std::get<1>(key) << " (seed " << seed << ")";
  }
  for (auto& [key, c] : counts)
    if (c.data) {
      EXPECT_EQ(c.connected, 1) << "data on a channel never reported connected";
    }
  EXPECT_EQ(channels, kThreads * kRounds);
  EXPECT_EQ(brbs(BRB_L2CA_CLOSE_CHANNEL), size_t(channels));
  for (int t = 1; t < kThreads; t += 2) {  // the recording peers
    size_t received = 0;
    for (auto id : airChannels[t]) received += peers[t]->received(id).size();
    EXPECT_EQ(received, sentBy[t]) << "peer " << t << ": a write not reported sent reached it, or one reported sent did not";
  }
  EXPECT_EQ(collector.stray(), 0);
  EXPECT_EQ(collector.lost(), 0);
  EXPECT_FALSE(logged("Saved2MoreDataListF failed, for its data item is so enough, usMoreDataItemCnt --- 100"));
  EXPECT_EQ(app->outstanding(), 0u);
  EXPECT_EQ(machine().bluetooth().channels(), 0u);
  std::printf("l2cap stress: %d channels, %d hung up by the peers; writes: %d sent, %d cancelled, %d found the channel gone\n",
              channels, hangUps.load(), writesSent.load(), writesCancelled.load(),
              writesDone.load() - writesSent.load() - writesCancelled.load());
}

}  // namespace
}  // namespace ferrowtest
