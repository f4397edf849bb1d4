// A small client of the emulated Bluetooth stack for tests: it sends BRBs and control codes to a
// node's lower device the way a framework I/O target does, and records indications.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bth/stack.h"
#include "machine_test.h"
#include "nt/host.h"
#include "nt/irp.h"

namespace bth_test {

using Bytes = std::vector<UCHAR>;
constexpr ULONG kTag = POOL_TAG('w', 'h', 'a', 't');
constexpr BTH_ADDR kLocal = 0x00000A0B0C0D0EULL;
constexpr BTH_ADDR kPeer = 0x0000001122334455ULL;
// Bounds the waits in this file, so that a completion or indication that never comes ends in a
// failed check and not in a hang.
constexpr auto kWait = std::chrono::seconds(10);

// Things that happen at the client, in the order they happen: indications and completions.
class Timeline {
 public:
  // Callbacks may run on other threads than the test, so the list is only touched under the mutex.
  void add(std::string what) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(what));
    cv_.notify_all();
  }
  // Hands out a copy made under the lock, which a test can compare or sort while callbacks go on
  // adding.
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // True as soon as count events are there, including those from before the call; false when kWait
  // runs out.
  bool waitFor(size_t count) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kWait, [&] { return events_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::string> events_;
};

// One request sent down; completes at most once.
class Sent {
 public:
  // Public so that a test can cancel the request or read its status block.
  std::shared_ptr<nt::Irp> irp;
  // Returns the final status once the completion has set done_. On a timeout it records a test
  // failure and returns STATUS_PENDING.
  NTSTATUS wait() {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, kWait, [&] { return done_; })) {
      ADD_FAILURE() << "request did not complete";
      return STATUS_PENDING;
    }
    return irp->ioStatus.Status;
  }
  bool done() const {
    std::lock_guard lock(mutex_);
    return done_;
  }
  // Takes no lock, so call it after wait() has returned: irql_ is written before done_ under the
  // same mutex.
  KIRQL irql() const { return irql_; }

 private:
  friend class Client;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  KIRQL irql_ = PASSIVE_LEVEL;
};

// Plays the profile driver. Construction fetches the profile interface; send and control then
// build an IRP, and dispatch sends it down and returns a Sent to wait on.
class Client {
 public:
  // timeline may be null, and then nothing is recorded. It is not owned and has to outlive the
  // client's requests.
  Client(std::shared_ptr<nt::LowerDevice> lower, Timeline* timeline = nullptr) : lower_(std::move(lower)), timeline_(timeline) {
    EXPECT_EQ(lower_->queryInterface(GUID_BTHDDI_PROFILE_DRIVER_INTERFACE, sizeof profile,
                                     BTHDDI_PROFILE_DRIVER_INTERFACE_VERSION_FOR_QI, &profile.Interface, nullptr),
              STATUS_SUCCESS);
  }

  // Returns without waiting. Only the address of brb goes into the IRP, so the caller keeps the
  // BRB and its buffers alive until the request completes. A label puts the completion on the
  // timeline, as in "first STATUS_SUCCESS"; an empty one leaves it out.
  std::shared_ptr<Sent> send(void* brb, std::string label = {}) {
    auto irp = std::make_shared<nt::Irp>();
    irp->major = nt::IrpMajor::InternalDeviceControl;
    irp->ioControlCode = IOCTL_INTERNAL_BTH_SUBMIT_BRB;
    irp->argument1 = brb;
    return dispatch(irp, std::move(label));
  }
  NTSTATUS submit(void* brb) { return send(brb)->wait(); }

  // A buffered control code: input copied into the system buffer, output read back from it.
  struct Result {
    NTSTATUS status;
    ULONG_PTR information;
    Bytes output;
  };
  Result control(ULONG code, const Bytes& input, ULONG outputLength) {
    // One buffer serves both directions, so it takes the larger size: 4 bytes in and 16 out make
    // 16.
    auto buffer = std::make_shared<Bytes>(std::max<size_t>(input.size(), outputLength));
    std::copy(input.begin(), input.end(), buffer->begin());
    auto irp = std::make_shared<nt::Irp>();
    irp->major = nt::IrpMajor::InternalDeviceControl;
    irp->ioControlCode = code;
    irp->systemBuffer = buffer->empty() ? nullptr : buffer->data();
    irp->inputLength = (ULONG)input.size();
    irp->outputLength = outputLength;
    auto sent = dispatch(irp, {});
    NTSTATUS status = sent->wait();
    ULONG_PTR info = irp->ioStatus.Information;
    // Information comes from the device, so it is capped at the buffer: 20 reported for a 16-byte
    // buffer yields 16 bytes of output.
    return {status, info, Bytes(buffer->begin(), buffer->begin() + std::min<size_t>(info, buffer->size()))};
  }
  template <class T>
  static Bytes Of(const T& value) {
    auto* p = reinterpret_cast<const UCHAR*>(&value);
    return Bytes(p, p + sizeof value);
  }

  BTH_PROFILE_DRIVER_INTERFACE profile{};

 private:
  std::shared_ptr<Sent> dispatch(const std::shared_ptr<nt::Irp>& irp, std::string label) {
    auto sent = std::make_shared<Sent>();
    sent->irp = irp;
    Timeline* timeline = timeline_;
    // The completion holds its own reference to sent, so the object is still there when it runs,
    // even if the caller has dropped the one returned.
    irp->setCompletion([sent, timeline, label](nt::Irp& done) {
      // Comes before done_ is set, so that whoever returns from wait() finds the event already on
      // the timeline.
      if (timeline && !label.empty()) timeline->add(label + " " + NtStatusName(done.ioStatus.Status));
      std::lock_guard lock(sent->mutex_);
      sent->irql_ = KeGetCurrentIrql();
      sent->done_ = true;
      sent->cv_.notify_all();
    });
    // Must come after setCompletion, since the device may complete the IRP before this call
    // returns.
    lower_->dispatch(irp);
    return sent;
  }
  std::shared_ptr<nt::LowerDevice> lower_;
  Timeline* timeline_;
};

// Records the indications of an L2CAP or SCO callback. A hook may change the parameters, as a
// driver answers a configuration request.
struct Indications {
  // L2cap fills l2cap and Sco fills sco; the other one stays zeroed.
  struct Entry {
    ULONG code;
    INDICATION_PARAMETERS l2cap{};
    SCO_INDICATION_PARAMETERS sco{};
    KIRQL irql;
  };
  Timeline* timeline = nullptr;
  // Runs for L2CAP indications only, and is read without the mutex, so set it while no indication
  // is on its way.
  std::function<void(INDICATION_CODE, PINDICATION_PARAMETERS)> hook;

  static VOID L2cap(PVOID context, INDICATION_CODE code, PINDICATION_PARAMETERS p) {
    auto* self = static_cast<Indications*>(context);
    if (self->hook) self->hook(code, p);
    // Copied after the hook has run, so the entry also shows the answer the hook wrote into the
    // parameters.
    self->add({code, *p, {}, KeGetCurrentIrql()});
  }
  static VOID Sco(PVOID context, SCO_INDICATION_CODE code, PSCO_INDICATION_PARAMETERS p) {
    static_cast<Indications*>(context)->add({code, {}, *p, KeGetCurrentIrql()});
  }
  bool waitFor(size_t count) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, kWait, [&] { return list.size() >= count; });
  }
  std::vector<Entry> all() {
    std::lock_guard lock(mutex);
    return list;
  }
  // Needs at least one entry, so wait for an indication first.
  Entry last() {
    std::lock_guard lock(mutex);
    return list.back();
  }

 private:
  void add(Entry e) {
    // The timeline comes first, so a test that sees the entry through waitFor also finds its event
    // there. A code of 3 is recorded as "indication 3".
    if (timeline) timeline->add("indication " + std::to_string(e.code));
    std::lock_guard lock(mutex);
    list.push_back(e);
    cv.notify_all();
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Entry> list;
};

// A machine with a local radio, the local service enabled and one paired device in range.
class StackTest : public testsupport::MachineTest {
 protected:
  machine::MachineOptions options() override {
    air::DeviceSetup peer;
    peer.address = kPeer;
    peer.name = "Echo Phone";
    peer.classOfDevice = 0x5A020C;
    peer.services = {0x111E};
    peer.paired = true;
    return {.bluetooth = true, .localAddress = kLocal, .localService = true, .devices = {peer}};
  }
  void SetUp() override {
    // The base must boot the machine first, because the peer, the stack and the client's lower
    // device all come from it.
    MachineTest::SetUp();
    peer = machine().air().device(kPeer);
    client = std::make_unique<Client>(stack().localServiceDevice(), &timeline);
    indications.timeline = &timeline;
  }
  void TearDown() override {
    // The client holds the lower device, so it lets go before the machine is torn down.
    client.reset();
    MachineTest::TearDown();
  }
  bth::Stack& stack() { return machine().bluetooth(); }

  void init(BRB& brb, BRB_TYPE type) { client->profile.BthInitializeBrb(&brb, type); }

  // psm goes in and out: 0 asks the stack to choose, and the BRB's value is written back, after a
  // failure too.
  NTSTATUS registerPsm(USHORT& psm) {
    BRB brb;
    init(brb, BRB_REGISTER_PSM);
    brb.BrbPsm.Psm = psm;
    NTSTATUS status = client->submit(&brb);
    psm = brb.BrbPsm.Psm;
    return status;
  }
  // The server's indications go to the member indications. The returned handle is what
  // unregisterServer needs.
  PVOID registerServer() {
    BRB brb;
    init(brb, BRB_L2CA_REGISTER_SERVER);
    brb.BrbL2caRegisterServer.IndicationCallback = Indications::L2cap;
    brb.BrbL2caRegisterServer.IndicationCallbackContext = &indications;
    EXPECT_EQ(client->submit(&brb), STATUS_SUCCESS);
    return brb.BrbL2caRegisterServer.ServerHandle;
  }
  void unregisterServer(PVOID handle) {
    BRB brb;
    init(brb, BRB_L2CA_UNREGISTER_SERVER);
    brb.BrbL2caUnregisterServer.ServerHandle = handle;
    EXPECT_EQ(client->submit(&brb), STATUS_SUCCESS);
  }
  // Opens a channel to the peer on psm; the handle, or NULL with the status in *status.
  PVOID open(USHORT psm, BRB& brb, NTSTATUS* status = nullptr) {
    // brb belongs to the caller, who can read the negotiated results from it after the open.
    init(brb, BRB_L2CA_OPEN_CHANNEL);
    brb.BrbL2caOpenChannel.BtAddress = kPeer;
    brb.BrbL2caOpenChannel.Psm = psm;
    brb.BrbL2caOpenChannel.CallbackFlags = CALLBACK_DISCONNECT;
    brb.BrbL2caOpenChannel.Callback = Indications::L2cap;
    brb.BrbL2caOpenChannel.CallbackContext = &channelIndications;
    NTSTATUS s = client->submit(&brb);
    // A test that expects a failure passes status and checks it itself; without it, a failed open
    // is reported here.
    if (status) *status = s;
    else EXPECT_EQ(s, STATUS_SUCCESS);
    return NT_SUCCESS(s) ? brb.BrbL2caOpenChannel.ChannelHandle : nullptr;
  }
  NTSTATUS close(PVOID channel) {
    BRB brb;
    init(brb, BRB_L2CA_CLOSE_CHANNEL);
    brb.BrbL2caCloseChannel.BtAddress = kPeer;
    brb.BrbL2caCloseChannel.ChannelHandle = channel;
    return client->submit(&brb);
  }
  // Only fills in the BRB; the caller sends it. It initialises the whole BRB each time, so one can
  // serve several transfers in turn, once the previous one has completed.
  void transfer(BRB& brb, PVOID channel, ULONG flags, void* buffer, ULONG size) {
    init(brb, BRB_L2CA_ACL_TRANSFER);
    brb.BrbL2caAclTransfer.BtAddress = kPeer;
    brb.BrbL2caAclTransfer.ChannelHandle = channel;
    brb.BrbL2caAclTransfer.TransferFlags = flags;
    brb.BrbL2caAclTransfer.Buffer = buffer;
    brb.BrbL2caAclTransfer.BufferSize = size;
  }

  Timeline timeline;
  Indications indications;         // the server's
  Indications channelIndications;  // channels'
  std::shared_ptr<air::Device> peer;
  std::unique_ptr<Client> client;
};

}  // namespace bth_test
