// Stress on voice links: application threads open links, accept the links their peers ask for,
// write and close them while the peers hang up at random. Every request ends once, every link is
// reported connected once and closed once, and nothing hangs.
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
#include "link_collector.h"
#include "sco_fixture.h"
#include "stress.h"
#include "traffic_application.h"

namespace ferrowtest {
namespace {

// Runs voice links under concurrent load and then checks the totals. In the first test each
// application thread opens or accepts links with its own peer, takes the outcome from a shared
// collector, writes and disconnects, while one more thread picks links from a mutex-guarded list
// and hangs them up from the peer's side. The threads only note problems; the assertions run on
// the main thread after the joins. The second test repeats sleep and wake with voice streaming and
// checks that each cycle ends its requests and closes its link.
constexpr auto kBound = std::chrono::seconds(30);  // generous: a wait this long means a hang
// Rounds per application thread at CI's scale.
constexpr int kScoStressRounds = 8;

using VoiceCollector = LinkCollector<ScoTraffic>;

class ScoStress : public ScoTest {
 protected:
  // Waits at most kBound, so a request that hangs comes back as an empty optional instead of
  // blocking the test. The output length defaults to the record's size; the connect response
  // passes 0.
  template <class T>
  std::optional<io::IoResult> bounded(ULONG code, const T& record, size_t outputLength = sizeof(T)) {
    return app->ioctlAsync(handle, code, Bytes(record), outputLength)->wait(kBound);
  }
};

// Each thread has a peer of its own; even rounds the application opens the link, odd rounds the
// peer asks for an eSCO link and the application accepts it. Half of the peers echo.
TEST_F(ScoStress, LinksOpenedAcceptedWrittenAndClosedWhileThePeersHangUp) {
  constexpr int kThreads = 4, kWrites = 2;
  const unsigned seed = StressSeed("sco stress", 20261214u);
  const int rounds = StressRounds(kScoStressRounds);
  // The seed fixes the random choices, not the interleaving of the threads, so a repeated run can
  // still differ.
  RecordProperty("seed", std::to_string(seed));

  std::vector<std::shared_ptr<air::Device>> peers;
  for (int t = 0; t < kThreads; ++t) {
    // One address per thread, kHeadset + 0x10 to + 0x13, because the collector is asked for
    // indications and outcomes by address.
    air::DeviceSetup setup{.address = kHeadset + 0x10 + t, .name = "Voice" + std::to_string(t)};
    setup.dataMode = t % 2 == 0 ? air::DataMode::Echo : air::DataMode::Record;
    peers.push_back(machine().air().addDevice(setup));
    registerServer(setup.address);
  }

  VoiceCollector collector([this] { return read(1024); });
  std::mutex liveMutex;
  // Links the hang-up thread may end, guarded by liveMutex. An entry leaves when that thread takes
  // it or when its owner is about to disconnect.
  std::vector<std::pair<std::shared_ptr<air::Device>, air::ScoId>> live;
  std::atomic<int> failures{0}, writesDone{0}, writesSent{0}, hangUps{0}, running{kThreads};
  std::mutex noteMutex;
  std::vector<std::string> notes;
  // Called from several threads. The counter sees every failure, while only the first ten notes
  // are kept for the report.
  auto fail = [&](std::string note) {
    ++failures;
    std::lock_guard lock(noteMutex);
    if (notes.size() < 10) notes.push_back(std::move(note));
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(seed + t);
      auto peer = peers[t];
      for (int round = 0; round < rounds; ++round) {
        std::optional<air::ScoId> id;
        if (round % 2 == 0) {
          auto opened = bounded(IOCTL_SCO_OPEN_REMOTE_CONNECTION, ScoOpen(peer->address()));
          if (!opened || opened->status != STATUS_SUCCESS) {
            fail(opened ? "open " + std::string(NtStatusName(opened->status)) : "open never completed");
            continue;
          }
        } else {
          id = peer->connectSco(true);
          auto indication = collector.indication(peer->address());
          if (!indication) {
            fail("no indication");
            break;
          }
          auto answered = bounded(IOCTL_SCO_SEND_CONNECT_RESPONSE, ScoAnswer(*indication, SCO_RESPONSE_ACCEPT), 0);
          if (!answered || answered->status != STATUS_SUCCESS) {
            fail(answered ? "accept " + std::string(NtStatusName(answered->status)) : "accept never completed");
            continue;
          }
        }
        auto outcome = collector.openOutcome(peer->address());
        if (!outcome) {
          fail("no open outcome");
          break;
        }
        // Not noted as a failure here, but the round's writes are then missing from the total
        // checked at the end.
        if (outcome->State != ConnectionStateConnected) continue;
        // In even rounds the application opened the link, so its id on the air has to be fetched
        // from the peer.
        if (!id) id = peer->waitForSco();
        if (!id) {
          fail("no air link");
          break;
        }
        {
          std::lock_guard lock(liveMutex);
          live.push_back({peer, *id});
        }
        for (int w = 0; w < kWrites; ++w) {
          // The fill byte tells thread and round apart: thread 2 in round 3 sends 0x23.
          std::vector<uint8_t> packet(60, uint8_t(t * 16 + round));
          auto r = app->ioctlAsync(handle, IOCTL_SCO_WRITE_CHANNEL, ScoWriteRecord(outcome->Key, packet), 0)->wait(kBound);
          if (!r) {
            fail("write never completed");
            continue;
          }
          ++writesDone;
          // A hang-up can land at any moment, so three failure statuses are accepted, but only
          // with no bytes reported. A success must report all 60.
          bool good = (r->status == STATUS_SUCCESS && r->information == packet.size()) ||
                      ((r->status == STATUS_UNSUCCESSFUL || r->status == STATUS_CONNECTION_DISCONNECTED ||
                        r->status == STATUS_INVALID_HANDLE) &&
                       r->information == 0);
          if (!good) fail("write " + std::string(NtStatusName(r->status)) + " " + std::to_string(r->information));
          if (r->status == STATUS_SUCCESS) ++writesSent;
        }
        {
          // Removed before the disconnect so that the hang-up thread no longer picks it. That
          // thread may already hold a copy, so both sides can still close at once.
          std::lock_guard lock(liveMutex);
          std::erase_if(live, [&](auto& entry) { return entry.second == *id; });
        }
        auto closed = bounded(IOCTL_SCO_DISCONNECT_CHANNEL, outcome->Key);
        // Not found once the peer's hang-up took it off the list first.
        if (!closed || (closed->status != STATUS_SUCCESS && closed->status != STATUS_UNSUCCESSFUL))
          fail(closed ? "disconnect " + std::string(NtStatusName(closed->status)) : "disconnect never completed");
      }
      // Reached after a break as well; otherwise the hang-up thread would never see zero and its
      // join would hang.
      --running;
    });
  }
  std::thread hangUp([&] {
    std::mt19937 random(seed ^ 0x5A5A5A5Au);
    while (running > 0) {
      if (random() % 3 == 0) {
        std::optional<std::pair<std::shared_ptr<air::Device>, air::ScoId>> entry;
        {
          std::lock_guard lock(liveMutex);
          if (!live.empty()) {
            size_t i = random() % live.size();
            entry = live[i];
            live.erase(live.begin() + i);
          }
        }
        if (entry) {
          // Done outside the lock, so the application threads can go on adding and removing links
          // meanwhile.
          entry->first->disconnectSco(entry->second);
          ++hangUps;
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));  // pacing only
    }
  });
  // The application threads come first, since the hang-up loop runs until they are done. After
  // both joins the notes can be read without the lock.
  for (auto& th : threads) th.join();
  hangUp.join();

  EXPECT_TRUE(collector.waitSettled()) << "a link was never reported closed (seed " << seed << ")";
  collector.stop();

  for (auto& note : notes) ADD_FAILURE() << note << " (seed " << seed << ")";
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(writesDone.load(), kThreads * rounds * kWrites);
  int links = 0;
  for (auto& [key, c] : collector.counts()) {
    if (!c.connected && !c.disconnected && !c.failed) continue;  // data only
    ++links;
    EXPECT_EQ(c.connected, 1) << "handle " << std::get<1>(key) << " (seed " << seed << ")";
    EXPECT_EQ(c.disconnected, 1) << "handle " << std::get<1>(key) << " (seed " << seed << ")";
    EXPECT_EQ(c.failed + c.other, 0) << "handle " << std::get<1>(key);
  }
  // One link per round: 4 threads with 8 rounds make 32.
  EXPECT_EQ(links, kThreads * rounds);
  EXPECT_EQ(collector.marker(), 0) << "an item of an unexpected type came up";
  EXPECT_EQ(collector.stray(), 0);
  EXPECT_EQ(collector.lost(), 0);
  EXPECT_EQ(app->outstanding(), 0u);
  std::printf("sco stress: %d links, %d hung up by the peers; %d of %d writes sent\n", links, hangUps.load(),
              writesSent.load(), writesDone.load());
}

// Sleep and wake over and over while voice streams both ways: each time the sleep closes the
// link under that traffic, every request of the application ends, and the headset's link closes.
TEST_F(ScoStress, SleepWakeCyclesWhileLinksStream) {
  app->close(handle);
  const int cycles = StressRounds(4);
  for (int cycle = 0; cycle < cycles; ++cycle) {
    TrafficApplicationOf<ScoTraffic> traffic(machine());
    ASSERT_EQ(traffic.openWith(IOCTL_SCO_OPEN_REMOTE_CONNECTION, ScoOpen()), STATUS_SUCCESS);
    auto id = headset->waitForSco();
    // The assertions that can leave the test stand before the stream thread starts or after it is
    // joined, as destroying a joinable thread ends the program.
    ASSERT_TRUE(id);
    std::atomic<bool> streaming{true};
    std::thread stream([&] {
      const std::vector<air::Bytes> packets(8, air::Bytes(60, uint8_t(cycle)));
      while (streaming && headset->streamSco(*id, packets, air::ScoPace::LinkRate) > 0) {
      }
    });
    EXPECT_TRUE(traffic.waitForTraffic(1, 5, 1)) << "no voice in flight";
    machine().sleep();
    traffic.join();
    streaming = false;
    stream.join();
    // Checked before the wake, so the close is the work of the sleep.
    EXPECT_TRUE(headset->waitForScoState(*id, air::ChannelState::Closed));
    machine().wake();
    for (auto& r : traffic.requests()) ASSERT_TRUE(r->wait()) << "a request was never completed";
  }
  EXPECT_EQ(brbs(BRB_SCO_CLOSE_CHANNEL), size_t(cycles));
}

}  // namespace
}  // namespace ferrowtest
