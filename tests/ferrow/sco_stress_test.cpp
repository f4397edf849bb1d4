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
#include "sco_fixture.h"
#include "stress.h"

namespace ferrowtest {
namespace {

constexpr auto kBound = std::chrono::seconds(30);  // generous: a wait this long means a hang
// Rounds per application thread at CI's scale.
constexpr int kScoStressRounds = 8;

using Key = std::tuple<ULONG, ULONGLONG, ULONGLONG>;
Key KeyOf(const SCO_LINK_KEY& key) { return {key.Role, key.ChannelHandle, key.RemoteAddress}; }

// Keeps continuous reads parked and sorts what comes up: state records per link, open outcomes
// and connect indications per remote address.
class VoiceCollector {
 public:
  struct Counts {
    int connected = 0, disconnected = 0, failed = 0, other = 0, data = 0;
  };

  explicit VoiceCollector(std::function<std::shared_ptr<io::PendingIo>()> read) : read_(std::move(read)) {
    thread_ = std::thread([this] { run(); });
  }
  ~VoiceCollector() { stop(); }

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::optional<SCO_CONNECTION_STATE_RECORD> outcome(BTH_ADDR address) { return pop(outcomes_, address); }
  std::optional<SCO_CONNECT_INDICATION> indication(BTH_ADDR address) { return pop(indications_, address); }

  bool waitSettled() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kBound, [&] {
      for (auto& [key, c] : counts_)
        if (c.connected && !c.disconnected) return false;
      return true;
    });
  }

  std::map<Key, Counts> counts() {
    std::lock_guard lock(mutex_);
    return counts_;
  }
  int stray() {
    std::lock_guard lock(mutex_);
    return stray_;
  }
  int lost() const { return lost_; }

 private:
  template <class T>
  std::optional<T> pop(std::map<BTH_ADDR, std::deque<T>>& queues, BTH_ADDR address) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, kBound, [&] { return !queues[address].empty(); })) return std::nullopt;
    T value = queues[address].front();
    queues[address].pop_front();
    return value;
  }

  void run() {
    std::deque<std::shared_ptr<io::PendingIo>> parked;
    for (int i = 0; i < 8; ++i) parked.push_back(read_());
    for (;;) {
      auto r = parked.front()->wait(std::chrono::milliseconds(20));
      if (!r) {
        if (!stopping_) continue;
        for (auto& p : parked) p->cancel();
        for (auto& p : parked) {
          auto last = p->wait(kBound);
          if (!last) ++lost_;
          else if (last->status == STATUS_SUCCESS) take(*last);
          else if (last->status != STATUS_CANCELLED) ++lost_;
        }
        return;
      }
      parked.pop_front();
      take(*r);
      parked.push_back(read_());
    }
  }

  void take(const io::IoResult& r) {
    std::lock_guard lock(mutex_);
    cv_.notify_all();
    if (r.status != STATUS_SUCCESS || r.information < sizeof(UPSTREAM_HEADER)) {
      ++stray_;
      return;
    }
    auto header = As<UPSTREAM_HEADER>(r.output);
    std::vector<uint8_t> body(r.output.begin() + 4, r.output.begin() + r.information);
    if (header.Type == UPSTREAM_SCO_CONNECTION_STATE) {
      auto state = As<SCO_CONNECTION_STATE_RECORD>(body);
      Counts& c = counts_[KeyOf(state.Key)];
      switch (state.State) {
        case ConnectionStateConnected: ++c.connected; break;
        case ConnectionStateDisconnected: ++c.disconnected; break;
        case ConnectionStateConnectFailed: ++c.failed; break;
        default: ++c.other; break;
      }
      if (state.State == ConnectionStateConnected || state.State == ConnectionStateConnectFailed)
        outcomes_[state.Key.RemoteAddress].push_back(state);
    } else if (header.Type == UPSTREAM_SCO_CONNECT_INDICATION) {
      auto indication = As<SCO_CONNECT_INDICATION>(body);
      indications_[indication.RemoteAddress].push_back(indication);
    } else if (header.Type == UPSTREAM_SCO_DATA) {
      ++counts_[KeyOf(As<SCO_LINK_KEY>(body))].data;
    } else {
      ++stray_;
    }
  }

  std::function<std::shared_ptr<io::PendingIo>()> read_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<Key, Counts> counts_;
  std::map<BTH_ADDR, std::deque<SCO_CONNECTION_STATE_RECORD>> outcomes_;
  std::map<BTH_ADDR, std::deque<SCO_CONNECT_INDICATION>> indications_;
  int stray_ = 0;
  std::atomic<int> lost_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

class ScoStress : public ScoTest {
 protected:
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
  RecordProperty("seed", std::to_string(seed));

  std::vector<std::shared_ptr<air::Device>> peers;
  for (int t = 0; t < kThreads; ++t) {
    air::DeviceSpec setup{.address = kHeadset + 0x10 + t, .name = "Voice" + std::to_string(t)};
    setup.dataMode = t % 2 == 0 ? air::DataMode::Echo : air::DataMode::Record;
    peers.push_back(machine().air().addDevice(setup));
    registerServer(setup.address);
  }

  VoiceCollector collector([this] { return read(1024); });
  std::mutex liveMutex;
  std::vector<std::pair<std::shared_ptr<air::Device>, air::ScoId>> live;
  std::atomic<int> failures{0}, writesDone{0}, writesSent{0}, hangUps{0}, running{kThreads};
  std::mutex noteMutex;
  std::vector<std::string> notes;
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
        auto outcome = collector.outcome(peer->address());
        if (!outcome) {
          fail("no open outcome");
          break;
        }
        if (outcome->State != ConnectionStateConnected) continue;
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
          std::vector<uint8_t> packet(60, uint8_t(t * 16 + round));
          auto r = app->ioctlAsync(handle, IOCTL_SCO_WRITE_CHANNEL, ScoWriteRecord(outcome->Key, packet), 0)->wait(kBound);
          if (!r) {
            fail("write never completed");
            continue;
          }
          ++writesDone;
          bool good = (r->status == STATUS_SUCCESS && r->information == packet.size()) ||
                      ((r->status == STATUS_UNSUCCESSFUL || r->status == STATUS_CONNECTION_DISCONNECTED ||
                        r->status == STATUS_INVALID_HANDLE) &&
                       r->information == 0);
          if (!good) fail("write " + std::string(NtStatusName(r->status)) + " " + std::to_string(r->information));
          if (r->status == STATUS_SUCCESS) ++writesSent;
        }
        {
          std::lock_guard lock(liveMutex);
          std::erase_if(live, [&](auto& entry) { return entry.second == *id; });
        }
        auto closed = bounded(IOCTL_SCO_DISCONNECT_CHANNEL, outcome->Key);
        // Not found once the peer's hang-up took it off the list first.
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
          entry->first->disconnectSco(entry->second);
          ++hangUps;
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));  // pacing only
    }
  });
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
  EXPECT_EQ(links, kThreads * rounds);
  EXPECT_EQ(collector.stray(), 0);
  EXPECT_EQ(collector.lost(), 0);
  EXPECT_EQ(app->outstanding(), 0u);
  std::printf("sco stress: %d links, %d hung up by the peers; %d of %d writes sent\n", links, hangUps.load(),
              writesSent.load(), writesDone.load());
}

}  // namespace
}  // namespace ferrowtest
