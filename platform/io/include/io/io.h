// The I/O manager and the PnP manager: driver packages, device nodes and their sequences, and
// applications with handles and device I/O control requests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nt/block_pool.h"
#include "nt/host.h"
#include "nt/irp.h"
#include "nt/parking.h"
#include "nt/spin_mutex.h"
#include "wdf/host.h"

namespace io {

// ---------------------------------------------------------------------------------------------
// Driver packages: the subset of the INF format a function driver's package uses.
struct InfPackage {
  std::string name;                      // e.g. "ferrow.inf"
  std::string className;                 // [Version] Class
  std::string provider;                  // [Version] Provider, strings resolved
  std::vector<std::string> hardwareIds;  // from the models sections
  std::string serviceName;               // AddService name
  std::string binaryName;                // ServiceBinary's file name, e.g. "ferrow.sys"
};

// Parses INF text; on failure returns nothing and says why in `error`.
std::optional<InfPackage> ParseInf(std::string_view name, std::string_view text, std::string& error);

// ---------------------------------------------------------------------------------------------
struct NodeState {
  std::string instanceId;
  std::vector<std::string> hardwareIds;
  std::string service;  // bound driver's service, empty when none
  bool started = false;
  bool asleep = false;
};

class Application;

class PnpManager {
 public:
  explicit PnpManager(nt::Kernel& kernel);
  ~PnpManager();
  PnpManager(const PnpManager&) = delete;
  PnpManager& operator=(const PnpManager&) = delete;

  // The drivers linked into this program, by binary name.
  void linkDriver(std::string binaryName, PDRIVER_INITIALIZE entry);

  // Packages. Installing binds the driver to present and future matching nodes; uninstalling
  // removes those devices (orderly) and unloads the driver once it has none.
  NTSTATUS installPackage(const InfPackage& package);
  NTSTATUS uninstallPackage(std::string_view name);
  bool packageInstalled(std::string_view name) const;

  // Device nodes, as a bus driver reports them.
  NTSTATUS addNode(std::string instanceId, std::vector<std::string> hardwareIds, std::shared_ptr<nt::LowerDevice> lower);
  // Orderly removal asks the driver first and fails with its status when it vetoes.
  NTSTATUS removeNode(std::string_view instanceId);
  void surpriseRemoveNode(std::string_view instanceId);
  std::vector<NodeState> nodes() const;

  // System power: every started node goes to sleep (newest first) and wakes (oldest first).
  void sleep();
  void wake();

  bool driverLoaded(std::string_view service) const;
  std::vector<std::string> interfacePaths(const GUID& interfaceClass) const;

  std::unique_ptr<Application> application(std::string name = "app");

  // Removes every node and unloads every driver (machine shutdown).
  void shutdown();

  // For applications: the device behind an interface path, and the unload check after a handle
  // of a removed device closes.
  std::shared_ptr<wdf::host::DeviceHost> resolve(std::string_view path) const;
  // A device may have gone with its last file: unloads its driver if nothing uses it any more,
  // now or, when a sequence is running, as that sequence ends. Never waits for a sequence, so a
  // close deferred to a worker thread cannot hold up a sequence that drains the workers.
  void deviceMayBeGone();

 private:
  struct Node;
  struct Loaded;
  NTSTATUS bind(Node& node);
  void tearDown(Node& node, bool surprise);
  void unloadUnused();
  class Sequence;
  void unloadIfWanted();

  nt::Kernel& kernel_;
  mutable std::mutex mutex_;   // the lists below
  std::recursive_mutex sequence_;  // one PnP sequence at a time, as the real manager runs them
  int sequenceDepth_ = 0;           // of the running sequence (sequence_)
  std::atomic<bool> unloadWanted_{false};
  std::map<std::string, PDRIVER_INITIALIZE> linked_;
  std::vector<InfPackage> packages_;
  std::vector<std::shared_ptr<Node>> nodes_;
  std::map<std::string, std::shared_ptr<wdf::host::DriverHost>> drivers_;  // by service
};

// ---------------------------------------------------------------------------------------------
// An application: its own handles and requests.
struct IoResult {
  NTSTATUS status = STATUS_PENDING;
  ULONG_PTR information = 0;
  std::vector<uint8_t> output;  // the caller's output buffer after the request
};

struct OpenHandle;  // an application's handle: its device and file object

class PendingIo {
 public:
  // Provided, so that making one runs the members' initialisers without zeroing the whole
  // object before them.
  PendingIo();
  // Waits for completion; nothing when the time runs out.
  std::optional<IoResult> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // As wait, but moves the result out: for the request's one consumer, when nothing reads the
  // result after it (no notifier; a later wait or take sees an empty output).
  std::optional<IoResult> take(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool done() const;
  void cancel();  // cancels this request, as CancelIoEx does
  ULONG code() const { return code_; }
  // Calls `notify` once with the result: at once when the request is already done, otherwise
  // on the completing thread (at DISPATCH, maybe holding platform locks: it must only post work).
  // One notifier per request.
  void onCompletion(std::function<void(const IoResult&)> notify);

 private:
  friend class Application;
  // Blocks until the request is done; false when `timeout` (none: no limit) runs out first.
  bool block(const std::chrono::milliseconds* timeout);
  // The result is final: wakes the waiters, if any, and calls the notifier, if one is set.
  void finish();
  // As finish, for a completion inside the request's dispatch: nobody has the request yet to
  // wait on it or to set a notifier.
  void finishInDispatch() { state_.store(kDone, std::memory_order_release); }

  ULONG code_ = 0;
  size_t outputLength_ = 0;  // of the caller's buffer
  // The packet lives in the request: whoever holds the packet holds the request.
  nt::Irp irp_;
  nt::PooledBytes system_;  // the I/O manager's buffer
  OpenHandle* open_ = nullptr;        // the request's handle, which its holds keep
  bool completedInDispatch = false;   // by a completion inside its dispatch, on the dispatching thread
  Application* app_ = nullptr;        // whose request it is, for its completion
  // kDone once result_ is final; kNotifier once notify_ is set. Whichever of the completion and
  // onCompletion sets its bit second calls the notifier, so neither needs a lock. kWaiting once a
  // thread has blocked in block(), sleeping on this word: a completion that finds it clear wakes
  // nobody.
  static constexpr unsigned kDone = 1, kNotifier = 2, kWaiting = 4;
  nt::ParkingWord state_{0};
  IoResult result_;
  std::function<void(const IoResult&)> notify_;
  // On the application's outstanding list (under its mutex). The list owns no reference while the
  // request is in its dispatch: the dispatching caller's, which `dispatching_` names, keeps it
  // then; one still outstanding when its dispatch returns is kept by `held_` until it leaves.
  PendingIo* prev_ = nullptr;
  PendingIo* next_ = nullptr;
  bool listed_ = false;
  const std::shared_ptr<PendingIo>* dispatching_ = nullptr;
  std::shared_ptr<PendingIo> held_;
};

using Handle = int;

class Application {
 public:
  Application(PnpManager& pnp, std::string name);
  ~Application();  // exits

  // Opens a device interface path (or a unique prefix of one); STATUS_OBJECT_NAME_NOT_FOUND when
  // no device offers it.
  NTSTATUS open(std::string_view path, Handle& handle);
  NTSTATUS openInterface(const GUID& interfaceClass, Handle& handle);
  // Synchronous: returns when the request is completed. `outputInitial` is what the caller's
  // output buffer holds before the request (zeros by default).
  IoResult ioctl(Handle handle, ULONG code, std::span<const uint8_t> input, size_t outputLength,
                 std::span<const uint8_t> outputInitial = {});
  std::shared_ptr<PendingIo> ioctlAsync(Handle handle, ULONG code, std::span<const uint8_t> input, size_t outputLength,
                                        std::span<const uint8_t> outputInitial = {});
  // Runs cleanup now; the close follows once the handle's requests are all completed.
  NTSTATUS close(Handle handle);
  // Cancels every outstanding request, waits for them (bounded), then closes every handle.
  void exit();
  size_t outstanding() const;

 private:
  using Open = OpenHandle;
  PnpManager& pnp_;
  std::string name_;
  mutable nt::SpinMutex mutex_;  // the handles and their holds, the outstanding requests, next_
  std::map<Handle, std::shared_ptr<Open>> handles_;
  // Outstanding requests, oldest first, from before their dispatch until their completion and
  // the dispatch have both let them go.
  PendingIo* first_ = nullptr;
  PendingIo* last_ = nullptr;
  size_t outstanding_ = 0;
  Handle next_ = 1;
  // Exits waiting for the outstanding requests to be gone; a completion looks at the condition
  // only when one is counted.
  std::mutex idleMutex_;
  std::condition_variable idle_;
  std::atomic<int> idleWaiters_{0};
  // Waits until no request is outstanding; false when `timeout` (none: no limit) runs out first.
  bool waitIdle(const std::chrono::milliseconds* timeout);
  void list(PendingIo& p);
  // The list's own reference, if it has one; empty when the request is not listed.
  std::shared_ptr<PendingIo> unlist(PendingIo& p);
  // Drops `holds` of the holds on a handle's file object, closing it when they were the last of
  // a handle cleaned up, and takes `done` off the outstanding requests; `dispatched` is a request
  // whose dispatch has returned before its completion, which the list then keeps.
  void letGo(Open& open, int holds, PendingIo* done = nullptr, const std::shared_ptr<PendingIo>* dispatched = nullptr);
  // A request's packet completed (the packet's completion routine; its context is the request).
  static void Completed(nt::Irp& done, void* context);
  // Needs no application: a close deferred to a worker may come after the application is gone.
  static void FinishClose(PnpManager& pnp, const std::shared_ptr<Open>& open);
};

}  // namespace io
