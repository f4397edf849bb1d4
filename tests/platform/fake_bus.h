// A bus below the probe: it holds the packets sent to it until a test completes them, and
// completes a held packet as cancelled when it is cancelled.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "nt/irp.h"

namespace probe {

class FakeBus : public nt::LowerDevice, public std::enable_shared_from_this<FakeBus> {
 public:
  void dispatch(std::shared_ptr<nt::Irp> irp) override;
  NTSTATUS queryInterface(const GUID& type, USHORT size, USHORT version, INTERFACE* out, PVOID specific) override;

  // Waits for a packet to arrive and completes the oldest one from a platform thread at
  // DISPATCH_LEVEL, as a real bus driver would.
  bool completeNext(NTSTATUS status, int timeoutMs = 10000);
  bool waitForPackets(size_t count, int timeoutMs = 10000);
  size_t held() const;
  int cancelled() const;

 private:
  static void cancelHeld(nt::Irp& cancelled, void* context);  // a held packet's cancel routine
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::shared_ptr<nt::Irp>> held_;
  int cancelled_ = 0;
};

}  // namespace probe
