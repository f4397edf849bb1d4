/*
 * Carries a request through cancellation and completion. A cancel routine is installed or taken
 * back under a lock shared with cancel(), so only one side obtains it. Completion stores the
 * result and then runs the callback; a second completion is reported and ignored.
 */
#include "nt/irp.h"

#include <cstdio>

#include "nt/host.h"

namespace nt {

// Clearing a routine that is not there, the common case on every completion, takes no lock.
Irp::CancelRoutine Irp::setCancelRoutine(CancelRoutine routine) {
  if (!routine && !hasCancelRoutine()) return nullptr;
  std::lock_guard lock(cancelLock_);
  hasCancelRoutine_.store(static_cast<bool>(routine), std::memory_order_release);
  return std::exchange(cancelRoutine_, std::move(routine));
}

bool Irp::hasCancelRoutine() const { return hasCancelRoutine_.load(std::memory_order_acquire); }

void Irp::cancel() {
  CancelRoutine routine;
  {
    std::lock_guard lock(cancelLock_);
    cancel_.store(true, std::memory_order_release);
    hasCancelRoutine_.store(false, std::memory_order_release);
    routine = std::exchange(cancelRoutine_, nullptr);
  }
  // Called after the lock is released, so the routine can use setCancelRoutine on this request
  // without deadlock.
  if (routine) routine(*this);
}

void Irp::complete(NTSTATUS status, ULONG_PTR information) {
  Kernel& kernel = Kernel::current();
  if (completed_.exchange(true, std::memory_order_acq_rel)) {
    kernel.verifier.report("request completed twice", describe(), NtStatusName(status));
    return;
  }
  if (hasCancelRoutine()) kernel.verifier.report("request completed with a cancel routine set", describe(), NtStatusName(status));
  ioStatus.Status = status;
  ioStatus.Information = information;
  if (onComplete_) {
    // Moved to a local first, so the function object stays alive even if the callback destroys the
    // request.
    auto callback = std::move(onComplete_);
    callback(*this);
  }
}

std::string Irp::describe() const {
  static const char* names[] = {"create", "cleanup", "close", "device control", "internal device control"};
  char text[96];
  std::snprintf(text, sizeof text, "%s request %p (code 0x%X)", names[(int)major], (const void*)this, ioControlCode);
  return text;
}

}  // namespace nt
