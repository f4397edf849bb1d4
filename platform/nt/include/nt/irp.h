// I/O request packets between the platform's layers: what the I/O manager sends to a driver's
// device and what a driver's I/O target sends to the device below it. Drivers never see this
// type; the framework wraps it in its request objects.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "nt/ntkernel.h"
#include "nt/spin_mutex.h"

namespace nt {

enum class IrpMajor { Create, Cleanup, Close, DeviceControl, InternalDeviceControl };

class Irp {
 public:
  // A cancel routine is a plain function and its context, so that setting and clearing one, twice
  // per request at each layer, copies three words and allocates nothing.
  using CancelRoutine = void (*)(Irp& irp, void* context);
  using CompletionCallback = std::function<void(Irp&)>;
  // The sender's completion as a function and its context: what every request sets, without the
  // copy, the call through and the destruction of a std::function.
  using CompletionRoutine = void (*)(Irp& irp, void* context);

  IrpMajor major = IrpMajor::DeviceControl;
  ULONG ioControlCode = 0;

  // Buffers as the receiving driver sees them. Buffered codes: systemBuffer holds the input and
  // receives the output. Out-direct: systemBuffer holds the input, outputMdl maps the caller's
  // output buffer. Internal "others" codes: the arguments.
  void* systemBuffer = nullptr;
  ULONG inputLength = 0;
  ULONG outputLength = 0;
  MDL outputMdl{};
  bool hasOutputMdl = false;
  void* argument1 = nullptr;
  void* argument2 = nullptr;
  void* argument4 = nullptr;

  IO_STATUS_BLOCK ioStatus{};
  void* fileObject = nullptr;  // the framework's file object for requests from a handle
  void* owner = nullptr;       // the sender's bookkeeping

  // Installs a cancel routine and returns the previous one; null clears it, and a null result
  // then says the routine has been taken to run. The cancel flag is not consulted: a caller that
  // installs a routine checks cancelled() afterwards, as with the real packet. `hold`, when given,
  // keeps the context alive until the routine has run or been cleared.
  CancelRoutine setCancelRoutine(CancelRoutine routine, void* context, std::shared_ptr<void> hold);
  // The same without a hold: what most callers set and every completion clears, with no
  // shared_ptr to pass (a hold set earlier is still let go).
  CancelRoutine setCancelRoutine(CancelRoutine routine, void* context = nullptr);
  bool hasCancelRoutine() const;
  bool cancelled() const { return cancel_.load(std::memory_order_acquire); }
  // Marks the packet cancelled and runs the cancel routine, if one is installed, on this thread.
  void cancel();

  // Completes the packet once; the sender's callback runs on this thread. A second completion
  // and a completion while a cancel routine is installed are reported to the verifier.
  void setCompletion(CompletionCallback callback) {
    completionRoutine_ = nullptr;
    onComplete_ = std::move(callback);
  }
  void setCompletion(CompletionRoutine routine, void* context) {
    onComplete_ = nullptr;
    completionRoutine_ = routine;
    completionContext_ = context;
  }
  void complete(NTSTATUS status, ULONG_PTR information);
  bool completed() const { return completed_.load(std::memory_order_acquire); }

  std::string describe() const;

 private:
  CancelRoutine exchangeCancelRoutine(CancelRoutine routine, void* context);  // cancelLock_ held
  mutable SpinMutex cancelLock_;
  CancelRoutine cancelRoutine_ = nullptr;
  void* cancelContext_ = nullptr;
  std::shared_ptr<void> cancelHold_;
  std::atomic<bool> hasCancelRoutine_{false};  // whether cancelRoutine_ is set, written under cancelLock_
  std::atomic<bool> cancel_{false};
  std::atomic<bool> completed_{false};
  CompletionRoutine completionRoutine_ = nullptr;
  void* completionContext_ = nullptr;
  CompletionCallback onComplete_;
};

// A device below a driver: what a framework I/O target talks to (the bus driver of a node).
class LowerDevice {
 public:
  virtual ~LowerDevice() = default;
  // Takes the packet and completes it exactly once, now or later, on any thread.
  virtual void dispatch(std::shared_ptr<Irp> irp) = 0;
  // Fills an interface of the given type; STATUS_NOT_SUPPORTED when unknown.
  virtual NTSTATUS queryInterface(const GUID& type, USHORT size, USHORT version, INTERFACE* out,
                                  PVOID specific) = 0;
};

}  // namespace nt
