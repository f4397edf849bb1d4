// For the stress tests of either link type: keeps continuous reads parked on its own thread and
// sorts what comes up — state records per link, open outcomes and connect indications per remote
// address, data and configuration items per link, and a marker (the first item of any other
// type). Anything after the marker that it does not know is stray.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "link_traits.h"

namespace ferrowtest {

template <class Link>
class LinkCollector {
 public:
  using Key = std::tuple<ULONG, ULONGLONG, ULONGLONG>;
  struct Counts {
    int connected = 0, disconnected = 0, failed = 0, other = 0, data = 0, configuration = 0;
  };
  static constexpr auto kBound = std::chrono::seconds(30);  // generous: a wait this long means a hang

  static Key KeyOf(const typename Link::Key& key) { return {key.Role, key.ChannelHandle, key.RemoteAddress}; }

  explicit LinkCollector(std::function<std::shared_ptr<io::PendingIo>()> read) : read_(std::move(read)) {
    thread_ = std::thread([this] { run(); });
  }
  ~LinkCollector() { stop(); }

  // Cancels the parked reads once nothing comes up, and keeps what they still bring.
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::optional<typename Link::State> openOutcome(BTH_ADDR address) { return pop(outcomes_, address); }
  std::optional<typename Link::Indication> indication(BTH_ADDR address) { return pop(indications_, address); }

  // Every link reported connected has been reported closed.
  bool waitSettled() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kBound, [&] {
      for (auto& [key, c] : counts_)
        if (c.connected && !c.disconnected) return false;
      return true;
    });
  }
  std::optional<USHORT> waitMarker() {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, kBound, [&] { return markerType_ != 0; })) return std::nullopt;
    return markerType_;
  }
  USHORT marker() {
    std::lock_guard lock(mutex_);
    return markerType_;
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
  static constexpr int kParked = 8;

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
    for (int i = 0; i < kParked; ++i) parked.push_back(read_());
    for (;;) {
      auto r = parked.front()->wait(std::chrono::milliseconds(20));
      if (!r) {
        if (!stopping_) continue;
        for (auto& p : parked) p->cancel();
        for (auto& p : parked) {
          auto last = p->wait(kBound);
          if (!last) ++lost_;  // never completed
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
    std::vector<uint8_t> body(r.output.begin() + sizeof(UPSTREAM_HEADER), r.output.begin() + r.information);
    if (header.Type == Link::kStateItem) {
      auto state = As<typename Link::State>(body);
      Counts& c = counts_[KeyOf(state.Key)];
      switch (state.State) {
        case ConnectionStateConnected: ++c.connected; break;
        case ConnectionStateDisconnected: ++c.disconnected; break;
        case ConnectionStateConnectFailed: ++c.failed; break;
        default: ++c.other; break;
      }
      if (state.State == ConnectionStateConnected || state.State == ConnectionStateConnectFailed)
        outcomes_[state.Key.RemoteAddress].push_back(state);
    } else if (header.Type == Link::kIndicationItem) {
      auto indication = As<typename Link::Indication>(body);
      indications_[indication.RemoteAddress].push_back(indication);
    } else if (header.Type == Link::kDataItem) {
      ++counts_[KeyOf(As<typename Link::Key>(body))].data;
    } else if (Link::IsConfiguration(header.Type)) {
      ++counts_[KeyOf(As<typename Link::Key>(body))].configuration;
    } else if (!markerType_) {
      markerType_ = header.Type;
    } else {
      ++stray_;
    }
  }

  std::function<std::shared_ptr<io::PendingIo>()> read_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<Key, Counts> counts_;
  std::map<BTH_ADDR, std::deque<typename Link::State>> outcomes_;
  std::map<BTH_ADDR, std::deque<typename Link::Indication>> indications_;
  USHORT markerType_ = 0;
  int stray_ = 0;
  std::atomic<int> lost_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace ferrowtest
