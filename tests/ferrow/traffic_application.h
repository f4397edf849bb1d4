// An application with traffic in flight on L2CAP channels or SCO links, polite at the stop: it
// keeps a continuous read parked (learning the keys of links as they connect and counting the
// data that arrives) and writes on every link it knows, each on its own thread. It parks a
// DriverExit request and, when that completes, stops, cancels what it has outstanding and
// closes its handle.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ferrow_fixture.h"
#include "link_traits.h"

namespace ferrowtest {

template <class Link>
class TrafficApplicationOf {
 public:
  using Key = typename Link::Key;

  // `keys`: links already open (by another handle) to write on from the start.
  TrafficApplicationOf(machine::Machine& machine, std::vector<Key> keys = {})
      : app_(machine.application("traffic")), keys_(std::move(keys)) {
    EXPECT_EQ(app_->openInterface(GUID_FERROW_DEVICE_INTERFACE, handle_), STATUS_SUCCESS);
    exit_ = app_->ioctlAsync(handle_, IOCTL_WAIT_DRIVER_EXIT, {}, 0);
    reader_ = std::thread([this] { readLoop(); });
    writer_ = std::thread([this] { writeLoop(); });
    polite_ = std::thread([this] { letGoWhenTold(); });
  }
  // A test that ends early lets it go as the stop would.
  ~TrafficApplicationOf() {
    if (!exit_->done()) exit_->cancel();
    join();
  }

  // Asks for a channel; the reader learns its key when it connects and the writer uses it.
  NTSTATUS open(BTH_ADDR to, ULONG psm) {
    L2CAP_OPEN_REQUEST request{};
    request.RemoteAddress = to;
    request.Psm = psm;
    request.ReadBufferSize = 1024;
    return openWith(IOCTL_L2CAP_OPEN_REMOTE_CONNECTION, request);
  }
  // Asks for a link with the code's request record.
  template <class Request>
  NTSTATUS openWith(ULONG code, const Request& request) {
    return app_->ioctl(handle_, code, Bytes(request), sizeof request).status;
  }

  // Waits until this much has gone through: channels known, writes done, data items read.
  bool waitForTraffic(size_t channels, size_t writes, size_t dataItems) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      return keys_.size() >= channels && writesDone_ >= writes && dataRead_ >= dataItems;
    });
  }

  void join() {
    for (std::thread* t : {&polite_, &reader_, &writer_})
      if (t->joinable()) t->join();
  }

  // Every request it sent, DriverExit first; each must have completed once the test is over.
  std::vector<std::shared_ptr<io::PendingIo>> requests() {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<io::PendingIo>> all{exit_};
    all.insert(all.end(), sent_.begin(), sent_.end());
    return all;
  }
  size_t writesDone() {
    std::lock_guard lock(mutex_);
    return writesDone_;
  }

 private:
  // Sends a request unless told to go; once told, nothing more is sent.
  std::shared_ptr<io::PendingIo> send(ULONG code, const std::vector<uint8_t>& input, size_t outputLength) {
    std::lock_guard lock(mutex_);
    if (told_) return nullptr;
    auto request = app_->ioctlAsync(handle_, code, input, outputLength);
    sent_.push_back(request);
    return request;
  }

  void readLoop() {
    CONTI_READ_REQUEST request{4096, 0};
    while (auto r = send(IOCTL_CONTINUED_READ, Bytes(request), 4096)) {
      auto result = r->wait(std::chrono::minutes(5));  // data, or cancelled when told to go
      if (!result) ADD_FAILURE() << "a continuous read never completed";
      if (!result || result->status != STATUS_SUCCESS || result->information < sizeof(UPSTREAM_HEADER)) continue;
      auto header = As<UPSTREAM_HEADER>(result->output);
      std::lock_guard lock(mutex_);
      if (header.Type == Link::kStateItem) {
        auto state = As<typename Link::State>(result->output, sizeof(UPSTREAM_HEADER));
        if (state.State == ULONG(ConnectionStateConnected)) keys_.push_back(state.Key);
      } else if (header.Type == Link::kDataItem) {
        ++dataRead_;
      }
      cv_.notify_all();
    }
  }

  void writeLoop() {
    for (size_t n = 0;; ++n) {
      Key key;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return told_ || !keys_.empty(); });
        if (told_) return;
        key = keys_[n % keys_.size()];
      }
      typename Link::WriteHeader header{};
      header.Key = key;
      header.bufLength = 8;
      std::vector<uint8_t> input = Bytes(header);
      input.resize(input.size() + 8, uint8_t(n));
      auto w = send(Link::kWrite, input, Link::WriteOutput(input.size()));
      if (!w) return;
      auto result = w->wait(std::chrono::minutes(5));
      if (!result) ADD_FAILURE() << "a write never completed";
      std::lock_guard lock(mutex_);
      if (result && result->status == STATUS_SUCCESS) ++writesDone_;
      cv_.notify_all();
    }
  }

  // Told to go by the DriverExit: nothing more is sent, everything outstanding is cancelled and
  // the handle closes, which lets the stop go on.
  void letGoWhenTold() {
    auto result = exit_->wait(std::chrono::minutes(5));
    if (!result) ADD_FAILURE() << "the DriverExit request never completed";
    std::vector<std::shared_ptr<io::PendingIo>> outstanding;
    {
      std::lock_guard lock(mutex_);
      told_ = true;
      outstanding = sent_;
    }
    cv_.notify_all();
    for (auto& r : outstanding)
      if (!r->done()) r->cancel();
    app_->close(handle_);
  }

  std::unique_ptr<io::Application> app_;
  io::Handle handle_ = 0;
  std::shared_ptr<io::PendingIo> exit_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool told_ = false;
  std::vector<Key> keys_;
  std::vector<std::shared_ptr<io::PendingIo>> sent_;
  size_t writesDone_ = 0, dataRead_ = 0;
  std::thread reader_, writer_, polite_;
};

using TrafficApplication = TrafficApplicationOf<L2capTraffic>;

}  // namespace ferrowtest
