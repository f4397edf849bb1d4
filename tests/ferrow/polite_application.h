// An application that behaves as the driver's contract asks: it parks a DriverExit request and,
// when that completes, cancels what it has outstanding and closes its handle.
#pragma once

#include <algorithm>
#include <thread>

#include "ferrow_fixture.h"

namespace ferrowtest {

// An application on its own thread: it parks a DriverExit request and reads, and on the
// DriverExit's completion tries a few parking codes (which must be refused), then cancels
// everything it has outstanding and closes its handle.
class PoliteApplication {
 public:
  PoliteApplication(machine::Machine& machine, int reads, int driverExits) : app_(machine.application("polite")) {
    EXPECT_EQ(app_->openInterface(GUID_FERROW_DEVICE_INTERFACE, handle_), STATUS_SUCCESS);
    for (int i = 0; i < driverExits; ++i) exits_.push_back(app_->ioctlAsync(handle_, IOCTL_WAIT_DRIVER_EXIT, {}, 0));
    for (int i = 0; i < reads; ++i) {
      CONTI_READ_REQUEST request{256, 0};
      reads_.push_back(app_->ioctlAsync(handle_, IOCTL_CONTINUED_READ, Bytes(request), 256));
    }
    thread_ = std::thread([this] { run(); });
  }
  ~PoliteApplication() { join(); }

  void join() {
    if (thread_.joinable()) thread_.join();
  }

  std::vector<std::shared_ptr<io::PendingIo>> exits_, reads_, probes_;
  // What the parking codes sent after the DriverExit completed came back with.
  std::vector<NTSTATUS> refusedWhileStopping() {
    std::vector<NTSTATUS> statuses;
    for (auto& p : probes_) statuses.push_back(p->wait()->status);
    return statuses;
  }
  int exitsDoneWhenToldToGo = 0;
  int readsDoneWhenToldToGo = 0;  // reads completed before the first DriverExit was seen done

 private:
  void run() {
    // Told to go by the first DriverExit that completes.
    for (;;) {
      bool any = false;
      for (auto& e : exits_) any = any || e->done();
      if (any) break;
      exits_.front()->wait(std::chrono::milliseconds(20));
    }
    for (auto& r : reads_) readsDoneWhenToldToGo += r->done();
    // The handshake completes up to three; give it the time to, then count.
    size_t expected = std::min<size_t>(exits_.size(), 3);
    for (size_t i = 0; i < expected; ++i) exits_[i]->wait(std::chrono::seconds(10));
    for (auto& e : exits_) exitsDoneWhenToldToGo += e->done();
    // Sent without waiting: asleep, the queue holds them until the handle's cleanup.
    CONTI_READ_REQUEST request{256, 0};
    probes_.push_back(app_->ioctlAsync(handle_, IOCTL_CONTINUED_READ, Bytes(request), 256));
    probes_.push_back(app_->ioctlAsync(handle_, IOCTL_WAIT_DRIVER_EXIT, {}, 0));
    for (auto& r : reads_) r->cancel();
    for (auto& e : exits_) e->cancel();
    app_->close(handle_);
  }

  std::unique_ptr<io::Application> app_;
  io::Handle handle_ = 0;
  std::thread thread_;
};

}  // namespace ferrowtest
