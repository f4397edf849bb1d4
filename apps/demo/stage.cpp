/*
 * Builds the emulated computer and its three remote devices from the stage description, then plays
 * the remote side of the demo one step per call and tells the transcript what happened. The
 * constructor ends the process when the stage cannot be built, so the later steps can use the
 * devices without testing them. A connecting step returns an id that the sending, listening and
 * waiting steps take. Steps that wait return false or nothing when the event did not come, and
 * leave it to the caller to report that. Streaming and sleeping run on threads held by futures;
 * those threads leave the transcript alone, as its counters are not synchronised.
 */
#include "stage.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "ferrow/client.h"

// Declared at global scope because inside namespace demo the same declaration would name a
// different function. The constructor passes it to Populate as the driver's entry point.
NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace demo {

namespace {

constexpr const char* kPackage = "ferrow.inf";

std::string Name(BTH_ADDR address) { return ferrow::FormatAddress(address); }

// Names of the attributes a service record carries, for the transcript.
std::string AttributeName(uint16_t id) {
  switch (id) {
    case 0x0000: return "ServiceRecordHandle";
    case 0x0001: return "ServiceClassIDList";
    case 0x0004: return "ProtocolDescriptorList";
    case 0x0006: return "LanguageBaseAttributeIDList";
    case 0x0100: return "ServiceName";
    case 0x0101: return "ServiceDescription";
    default: return "attribute";
  }
}

std::string Hex(uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04x", value);
  return text;
}

// The stage is described in stage.toml; a demo without its stage cannot run at all.
world::Description LoadStage() {
  // Called from the constructor's initializer list, before the machine exists. std::exit does not
  // unwind the stack, so no half-built Stage is destroyed.
  std::string why;
  auto description = world::Load(FERROW_STAGE_PATH, why);
  if (!description) {
    std::fprintf(stderr, "ferrow-demo: %s\n", why.c_str());
    std::exit(1);
  }
  return *description;
}

// The first entry with this name wins. A missing value reads as 0, the same as one that is set to
// 0.
uint32_t RegistryValue(const world::Description& description, std::string_view name) {
  for (const auto& [key, value] : description.registry)
    if (key == name) return value;
  return 0;
}

}  // namespace

// The machine's options are computed from description_, and members are initialised in the order
// stage.h declares them, so description_ must stay declared before machine_.
Stage::Stage(Transcript& transcript, bool echoDebugLog, const std::string& capture)
    : t_(transcript), description_(LoadStage()), machine_(world::Options(description_, echoDebugLog)) {
  world::Populate(machine_, description_, DriverEntry);
  auto& air = machine_.air();
  phone_ = air.device(kPhone);
  echoBox_ = air.device(kEchoBox);
  headset_ = air.device(kHeadset);
  // The addresses are constants in stage.h while the devices come from the description, so the two
  // can drift apart. Stopping here keeps the steps below from using a null device.
  if (description_.localAddress != kLocalRadio || !phone_ || !echoBox_ || !headset_) {
    std::fprintf(stderr, "ferrow-demo: %s does not describe the radio and the three devices of stage.h\n",
                 FERROW_STAGE_PATH);
    std::exit(1);
  }
  if (std::string why; !capture.empty() && !air.startCapture(capture, why)) {
    std::fprintf(stderr, "ferrow-demo: cannot capture to %s: %s\n", capture.c_str(), why.c_str());
    std::exit(1);
  }
  t_.world("machine booted: local radio " + Name(kLocalRadio) + ", verifier on, RemDevTimeout " +
           std::to_string(RegistryValue(description_, "RemDevTimeout")) + " s");
  t_.world("on the air: Phone " + Name(kPhone) + ", EchoBox " + Name(kEchoBox) + " (echoes on PSM " + Hex(kEchoPsm) +
           ", MTU " + std::to_string(kEchoMtu) + ", and says so in its SDP record), Headset " + Name(kHeadset));
}

// The service is enabled before the package goes in. A failing step returns at once and does not
// undo the earlier ones.
bool Stage::install(std::string& why) {
  NTSTATUS status = machine_.bluetooth().enableLocalService();
  if (!NT_SUCCESS(status)) {
    why = "enabling the local service failed with " + ferrow::StatusName(status);
    return false;
  }
  status = machine_.installPackageFile(FERROW_INF_PATH, &why);
  if (!NT_SUCCESS(status)) {
    // The install call may have put its own explanation in why. The right-hand side is built
    // before the assignment, so that text survives at the end of the new message.
    why = "installing " + std::string(kPackage) + " failed with " + ferrow::StatusName(status) + ": " + why;
    return false;
  }
  if (!machine_.pnp().driverLoaded(world::kServiceName)) {
    why = "the driver did not load";
    return false;
  }
  t_.world(std::string("local service ") + bth::kLocalServiceName + " enabled, " + kPackage +
           " installed: the driver loaded and started");
  return true;
}

bool Stage::uninstall(std::string& why) {
  NTSTATUS status = machine_.bluetooth().disableLocalService();
  if (!NT_SUCCESS(status)) {
    why = "disabling the local service failed with " + ferrow::StatusName(status);
    return false;
  }
  status = machine_.uninstallPackage(kPackage);
  if (!NT_SUCCESS(status)) {
    why = "uninstalling " + std::string(kPackage) + " failed with " + ferrow::StatusName(status);
    return false;
  }
  if (machine_.pnp().driverLoaded(world::kServiceName)) {
    why = "the driver is still loaded";
    return false;
  }
  t_.world(std::string("local service disabled, ") + kPackage + " uninstalled: the driver unloaded");
  return true;
}

std::optional<uint16_t> Stage::phoneLooksUp() {
  auto uuid = bth::ToUuid(SDP_SERVICE_CLASS_GUID);
  t_.world("Phone searches this computer's SDP records for service class " + uuid.text());
  std::optional<uint16_t> psm;
  for (const auto& record : phone_->searchSdp(uuid)) {
    char handle[16];
    std::snprintf(handle, sizeof handle, "0x%08x", record.handle);
    t_.world(std::string("Phone found record ") + handle + ":");
    for (const auto& [id, value] : record.attributes) t_.world("    " + Hex(id) + " " + AttributeName(id) + " " + value);
    // Keeps the first PSM but goes on with the loop, so that the transcript still lists the
    // remaining records.
    if (!psm) psm = record.psm;
  }
  if (!psm) t_.world("Phone found no record of the service");
  return psm;
}

air::ChannelId Stage::phoneConnects(uint16_t psm) {
  t_.world("Phone opens a channel to PSM " + Hex(psm));
  return phone_->connect(psm);
}

bool Stage::phoneWaitsOpen(air::ChannelId id) { return phone_->waitForState(id, air::ChannelState::Open); }

void Stage::phoneSays(air::ChannelId id, const std::string& text) {
  t_.world("Phone sends \"" + text + "\"");
  phone_->send(id, air::Bytes(text.begin(), text.end()));
}

bool Stage::phoneHears(air::ChannelId id, const std::string& text) {
  if (!phone_->waitForReceived(id, 1)) return false;
  for (const auto& packet : phone_->received(id))
    if (std::string(packet.begin(), packet.end()) == text) {
      t_.world("Phone received \"" + text + "\"");
      return true;
    }
  return false;
}

bool Stage::phoneSeesClosed(air::ChannelId id) {
  bool closed = phone_->waitForState(id, air::ChannelState::Closed);
  if (closed) t_.world("Phone sees its channel closed");
  return closed;
}

air::ScoId Stage::headsetCallsForVoice() {
  t_.world("Headset asks for an eSCO link");
  return headset_->connectSco(true);
}

bool Stage::headsetLinkOpen(air::ScoId id) {
  bool open = headset_->waitForScoState(id, air::ChannelState::Open);
  if (open) t_.world("Headset's voice link is open");
  return open;
}

void Stage::headsetStreams(air::ScoId id, std::vector<air::Bytes> packets) {
  t_.world("Headset streams " + std::to_string(packets.size()) + " voice packets at the link's rate");
  // The lambda owns the packets, as the caller's vector may be gone while the thread still
  // streams. It also uses this: streaming_ is declared after the devices and so is destroyed
  // first, and the destructor of a future from std::async waits for its thread.
  streaming_ = std::async(std::launch::async, [this, id, packets = std::move(packets)] {
    return headset_->streamSco(id, packets, air::ScoPace::LinkRate);
  });
}

// get() empties the future, so the count can be fetched once per stream; a second call, or one
// without a stream, gives 0.
size_t Stage::headsetStreamed() { return streaming_.valid() ? streaming_.get() : 0; }

bool Stage::headsetHears(air::ScoId id, const air::Bytes& voice, size_t packets) {
  if (!headset_->waitForScoReceived(id, packets)) return false;
  // Joins the packets before comparing, so packet boundaries do not matter but order and total
  // length do: 2 packets of 60 bytes match a 120-byte voice, and a third packet would make it
  // fail.
  air::Bytes heard;
  for (const auto& packet : headset_->scoReceived(id)) heard.insert(heard.end(), packet.begin(), packet.end());
  if (heard != voice) return false;
  t_.world("Headset received " + std::to_string(heard.size()) + " voice bytes, every one as sent");
  return true;
}

bool Stage::headsetSeesVoiceClosed(air::ScoId id) {
  bool closed = headset_->waitForScoState(id, air::ChannelState::Closed);
  if (closed) t_.world("Headset sees its voice link closed");
  return closed;
}

std::optional<air::ScoId> Stage::phoneVoiceLink() {
  auto id = phone_->waitForSco();
  if (id) t_.world("Phone's voice link is open");
  return id;
}

bool Stage::phoneSeesVoiceClosed(air::ScoId id) {
  bool closed = phone_->waitForScoState(id, air::ChannelState::Closed);
  if (closed) t_.world("Phone sees its voice link closed");
  return closed;
}

void Stage::headsetPairs() {
  // The number comes from the list in stage.h, not from the device, so that list has to agree with
  // the description.
  t_.world("Headset pairs, offering " + std::to_string(std::size(kHeadsetServices)) + " services");
  headset_->pair();
}

void Stage::headsetDropsService(uint16_t serviceClass) {
  t_.world("Headset withdraws service " + Hex(serviceClass));
  headset_->removeService(serviceClass);
}

void Stage::headsetUnpairs() {
  t_.world("Headset unpairs");
  headset_->unpair();
}

void Stage::beginSleep() {
  t_.world("the system goes to sleep");
  // launch::async is required: a deferred task would not start by itself, and wait_for in
  // finishSleep would report it as deferred, never as ready.
  sleeping_ = std::async(std::launch::async, [this] { machine_.sleep(); });
}

bool Stage::finishSleep() {
  // The sleep waits for the application without a time-out, as the driver's stop does; the bound
  // here only lets a demo gone wrong say so.
  if (sleeping_.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return false;
  // Rethrows whatever the sleeping thread threw and leaves the future empty, so each finishSleep
  // needs a beginSleep before it. After a time-out this line is not reached and the future can be
  // waited on again.
  sleeping_.get();
  t_.world("the system is asleep");
  return true;
}

void Stage::wake() {
  machine_.wake();
  t_.world("the system woke up");
}

bool Stage::shutdown() {
  machine_.shutdown();
  // Findings and pool are read only after the shutdown, because what the driver frees while it is
  // being stopped must not count as left over.
  auto findings = machine_.verifier().take();
  size_t pool = machine_.kernel().poolBytes();
  for (const auto& v : findings) t_.fail("verifier: " + v.rule + ": " + v.object + " [" + v.where + "]");
  if (pool) t_.fail(std::to_string(pool) + " bytes of pool still allocated");
  if (findings.empty() && !pool) t_.world("machine shut down: verifier clean, no pool left");
  t_.world("the driver wrote " + std::to_string(machine_.debugLog().lines().size()) +
           " lines to its debug log (--verbose shows them)");
  return findings.empty() && !pool;
}

}  // namespace demo
