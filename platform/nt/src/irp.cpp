#include "nt/irp.h"

#include <cstdio>

#include "nt/host.h"

namespace nt {

// Clearing a routine that is not there, the common case on every completion, takes no lock. A
// hold let go may be the last one on its context, so it goes after the lock (the parameter, and
// the local declared before the guard, are destroyed after it).
Irp::CancelRoutine Irp::setCancelRoutine(CancelRoutine routine, void* context, std::shared_ptr<void> hold) {
  if (!routine && !hasCancelRoutine()) return nullptr;
  std::lock_guard lock(cancelLock_);
  cancelHold_.swap(hold);
  return exchangeCancelRoutine(routine, context);
}

Irp::CancelRoutine Irp::setCancelRoutine(CancelRoutine routine, void* context) {
  if (!routine && !hasCancelRoutine()) return nullptr;
  std::shared_ptr<void> hold;
  std::lock_guard lock(cancelLock_);
  if (cancelHold_) [[unlikely]] hold.swap(cancelHold_);
  return exchangeCancelRoutine(routine, context);
}

Irp::CancelRoutine Irp::exchangeCancelRoutine(CancelRoutine routine, void* context) {
  hasCancelRoutine_.store(routine != nullptr, std::memory_order_release);
  cancelContext_ = context;
  return std::exchange(cancelRoutine_, routine);
}

bool Irp::hasCancelRoutine() const { return hasCancelRoutine_.load(std::memory_order_acquire); }

void Irp::cancel() {
  CancelRoutine routine;
  void* context;
  std::shared_ptr<void> hold;
  {
    std::lock_guard lock(cancelLock_);
    cancel_.store(true, std::memory_order_release);
    hasCancelRoutine_.store(false, std::memory_order_release);
    routine = std::exchange(cancelRoutine_, nullptr);
    context = std::exchange(cancelContext_, nullptr);
    hold.swap(cancelHold_);
  }
  if (routine) routine(*this, context);
}

void Irp::complete(NTSTATUS status, ULONG_PTR information) {
  // The kernel is looked up only to report: a completion that is right needs nothing of it.
  if (completed_.exchange(true, std::memory_order_acq_rel)) [[unlikely]] {
    Kernel::current().verifier.report("request completed twice", describe(), NtStatusName(status));
    return;
  }
  if (hasCancelRoutine()) [[unlikely]]
    Kernel::current().verifier.report("request completed with a cancel routine set", describe(), NtStatusName(status));
  ioStatus.Status = status;
  ioStatus.Information = information;
  if (CompletionRoutine routine = std::exchange(completionRoutine_, nullptr)) {
    routine(*this, completionContext_);
  } else if (onComplete_) {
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
