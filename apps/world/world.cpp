// Reading a description (strictly: an unknown key or a value of the wrong kind is an error with
// its line, so a typo is never silently a default) and making a machine what it says.
#define TOML_HEADER_ONLY 1
#include "world.h"

#include <toml++/toml.h>

#include <fstream>
#include <set>
#include <sstream>

#include "ferrow/client.h"

namespace world {

namespace {

// Carries a refusal from any depth of the readers below up to Parse, which catches it and hands
// `why` to its caller as the error text.
struct Bad {
  std::string why;
};

std::string Where(const toml::node& node) {
  const auto& begin = node.source().begin;
  return begin ? "line " + std::to_string(begin.line) + ": " : "";
}

// Being noreturn is what lets the readers use a value right after its check, and lets Answer end
// without a return.
[[noreturn]] void Fail(const toml::node& node, const std::string& why) { throw Bad{Where(node) + why}; }

// The keys a table may have; any other is refused.
void Only(const toml::table& table, std::string_view what, std::initializer_list<std::string_view> keys) {
  // The readers call this before they look up optional keys. After it, a missing key can only mean
  // the default, because a misspelt one has already been refused, with the line of its value.
  for (auto&& [key, value] : table) {
    if (std::find(keys.begin(), keys.end(), key.str()) == keys.end())
      Fail(value, "unknown key '" + std::string(key.str()) + "' in " + std::string(what));
  }
}

const toml::table& Table(const toml::node& node, std::string_view what) {
  // The reference points into the parsed tree and is good only while that tree lives. Parse keeps
  // the tree until Read returns, and what goes into the Description is copied out of it.
  if (!node.is_table()) Fail(node, std::string(what) + " must be a table");
  return *node.as_table();
}

const toml::array& Array(const toml::node& node, std::string_view what) {
  if (!node.is_array()) Fail(node, std::string(what) + " must be an array");
  return *node.as_array();
}

std::string Text(const toml::node& node, std::string_view what) {
  auto value = node.value<std::string>();
  if (!value || !node.is_string()) Fail(node, std::string(what) + " must be a string");
  return *value;
}

bool Flag(const toml::node& node, std::string_view what) {
  if (!node.is_boolean()) Fail(node, std::string(what) + " must be true or false");
  return *node.value<bool>();
}

uint64_t Number(const toml::node& node, std::string_view what, uint64_t maximum) {
  // The kind is checked first because toml++'s value<int64_t>() also converts a whole-valued float
  // such as 3.0, which is to be refused here.
  if (!node.is_integer()) Fail(node, std::string(what) + " must be an integer");
  int64_t value = *node.value<int64_t>();
  // Callers pass the largest value of the field they fill, so their narrowing casts lose nothing:
  // a psm of 65536 is refused here instead of wrapping to 0.
  if (value < 0 || uint64_t(value) > maximum)
    Fail(node, std::string(what) + " must be between 0 and " + std::to_string(maximum));
  return uint64_t(value);
}

BTH_ADDR Address(const toml::node& node, std::string_view what) {
  auto address = ferrow::ParseAddress(Text(node, what));
  if (!address || *address == 0) Fail(node, std::string(what) + " must be an address AA:BB:CC:DD:EE:FF, not 0");
  return *address;
}

std::chrono::milliseconds Seconds(const toml::node& node, std::string_view what) {
  double seconds = 0;
  // Both 2 and 0.5 are accepted; a string or a boolean is not.
  if (node.is_integer()) seconds = double(*node.value<int64_t>());
  else if (node.is_floating_point()) seconds = *node.value<double>();
  else Fail(node, std::string(what) + " must be a number of seconds");
  // The range is checked before the conversion, so the largest result is 86400000 ms. Both ends
  // are allowed.
  if (seconds < 0 || seconds > 86400) Fail(node, std::string(what) + " must be between 0 and 86400 seconds");
  // The cast truncates below a millisecond: 1.5 becomes 1500 ms, 0.0004 becomes 0.
  return std::chrono::milliseconds(int64_t(seconds * 1000));
}

// "0x1101" or a 128-bit UUID "BB554E1C-E5B9-4A00-AE89-6B4EF3174B88", most significant byte first.
// 0xNNNN (an assigned number) or a UUID in its text form.
air::Uuid Uuid(const toml::node& node) {
  std::string text = Text(node, "service_class");
  std::string hex;
  // Only exactly six characters starting with "0x" count as the short form. A longer "0x..." is
  // taken as a UUID and fails on its 'x'.
  bool sixteen = text.size() == 6 && text.starts_with("0x");
  // Dashes are dropped before the digits are counted, so 32 digits without dashes are accepted as
  // well.
  for (char c : sixteen ? text.substr(2) : text)
    if (c != '-') hex += c;
  // This must come before the std::stoul calls: they throw standard exceptions on text without
  // digits, and Parse catches only toml::parse_error and Bad.
  if (hex.size() != (sixteen ? 4u : 32u) || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    Fail(node, "service_class must be 0xNNNN or a UUID like BB554E1C-E5B9-4A00-AE89-6B4EF3174B88");
  if (sixteen) return air::Uuid::assigned(uint16_t(std::stoul(hex, nullptr, 16)));
  air::Uuid uuid;
  // Two digits make one byte, in the order written: for "BB554E1C-..." the "BB" goes to bytes[0]
  // and "55" to bytes[1], and the last pair goes to bytes[15].
  for (size_t i = 0; i < hex.size(); i += 2) uuid.bytes[i / 2] = uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16));
  return uuid;
}

air::Listen Answer(const toml::node& node) {
  std::string answer = Text(node, "answer");
  if (answer == "accept") return air::Listen::Accept;
  if (answer == "refuse") return air::Listen::Refuse;
  if (answer == "pending") return air::Listen::Pending;
  Fail(node, "answer must be accept, refuse or pending");
}

Step ReadStep(const toml::node& node) {
  const auto& t = Table(node, "a script step");
  Only(t, "a script step", {"after", "do", "service", "psm"});
  Step step;
  // Both keys are required, so the lookups of them below can be dereferenced without a check.
  if (!t.contains("after") || !t.contains("do")) Fail(node, "a script step needs 'after' and 'do'");
  step.after = Seconds(*t.get("after"), "after");
  // The words a description may use for Step::Action. A new action needs an entry here and a case
  // in Perform.
  static const std::pair<std::string_view, Step::Action> kActions[] = {
      {"pair", Step::Action::Pair},
      {"unpair", Step::Action::Unpair},
      {"add-service", Step::Action::AddService},
      {"remove-service", Step::Action::RemoveService},
      {"connect", Step::Action::Connect},
      {"out-of-range", Step::Action::OutOfRange},
      {"into-range", Step::Action::IntoRange},
  };
  std::string what = Text(*t.get("do"), "do");
  auto it = std::find_if(std::begin(kActions), std::end(kActions), [&](const auto& a) { return a.first == what; });
  if (it == std::end(kActions)) Fail(*t.get("do"), "unknown step '" + what + "'");
  step.action = it->second;
  const bool needsService = step.action == Step::Action::AddService || step.action == Step::Action::RemoveService;
  const bool needsPsm = step.action == Step::Action::Connect;
  // The value key must be present exactly when the action uses it. "connect" with only a psm
  // passes; "pair" with a psm fails, as does "add-service" with both keys or neither. This also
  // makes the two lookups below valid.
  if (needsService != t.contains("service") || needsPsm != t.contains("psm"))
    Fail(node, "step '" + what + "' takes " + (needsService ? "'service'" : needsPsm ? "'psm'" : "no value"));
  // At most one of these two lines runs; for the other actions `value` stays 0.
  if (needsService) step.value = uint16_t(Number(*t.get("service"), "service", 0xFFFF));
  if (needsPsm) step.value = uint16_t(Number(*t.get("psm"), "psm", 0xFFFF));
  return step;
}

// Fills two places: the returned parameters, which ReadDevice stores in profile.sco, and the two
// flags `accepts` and `esco`, which go straight into the profile. A key that is absent leaves its
// field at the default of its type.
air::ScoParameters ReadSco(const toml::table& t, air::DeviceSetup& profile) {
  Only(t, "sco", {"accepts", "esco", "transmit_bandwidth", "receive_bandwidth", "max_latency", "packet_type",
                  "content_format", "retransmission_effort", "transmission_interval", "retransmission_window",
                  "air_mode", "receive_packet_length", "transmit_packet_length"});
  air::ScoParameters p;
  if (auto n = t.get("accepts")) profile.acceptsSco = Flag(*n, "accepts");
  if (auto n = t.get("esco")) profile.supportsEsco = Flag(*n, "esco");
  // Each helper pairs a field's width with its limit, and uses the key both for the lookup and in
  // the error message.
  auto u32 = [&](const char* key, uint32_t& field) {
    if (auto n = t.get(key)) field = uint32_t(Number(*n, key, 0xFFFFFFFF));
  };
  auto u16 = [&](const char* key, uint16_t& field) {
    if (auto n = t.get(key)) field = uint16_t(Number(*n, key, 0xFFFF));
  };
  auto u8 = [&](const char* key, uint8_t& field) {
    if (auto n = t.get(key)) field = uint8_t(Number(*n, key, 0xFF));
  };
  u32("transmit_bandwidth", p.transmitBandwidth);
  u32("receive_bandwidth", p.receiveBandwidth);
  u16("max_latency", p.maxLatency);
  u16("packet_type", p.packetType);
  u16("content_format", p.contentFormat);
  u32("retransmission_effort", p.retransmissionEffort);
  u8("transmission_interval", p.transmissionInterval);
  u8("retransmission_window", p.retransmissionWindow);
  u8("air_mode", p.airMode);
  u16("receive_packet_length", p.receivePacketLength);
  u16("transmit_packet_length", p.transmitPacketLength);
  return p;
}

Device ReadDevice(const toml::node& node) {
  const auto& t = Table(node, "a device");
  Only(t, "a device", {"name", "address", "class", "services", "paired", "in_range", "data", "mtu", "flush_timeout",
                       "answers_ping", "ping_response", "listen", "sco", "sdp", "script", "vendor_id", "product_id"});
  Device device;
  // A reference into `device`, so what is set through it is part of the returned value.
  auto& profile = device.profile;
  // The address is the one required key; the others keep the defaults of air::DeviceSetup when
  // absent.
  if (!t.contains("address")) Fail(node, "a device needs an address");
  profile.address = Address(*t.get("address"), "address");
  if (auto n = t.get("name")) profile.name = Text(*n, "name");
  if (auto n = t.get("class")) profile.classOfDevice = uint32_t(Number(*n, "class", 0xFFFFFF));
  if (auto n = t.get("services"))
    for (auto& s : Array(*n, "services")) profile.services.push_back(uint16_t(Number(s, "a service class", 0xFFFF)));
  if (auto n = t.get("paired")) profile.paired = Flag(*n, "paired");
  if (auto n = t.get("in_range")) profile.inRange = Flag(*n, "in_range");
  if (auto n = t.get("data")) {
    std::string mode = Text(*n, "data");
    // Other words are refused first, so the choice below can treat "not echo" as "record".
    if (mode != "echo" && mode != "record") Fail(*n, "data must be echo or record");
    profile.dataMode = mode == "echo" ? air::DataMode::Echo : air::DataMode::Record;
  }
  if (auto n = t.get("mtu")) profile.l2cap.mtu = uint16_t(Number(*n, "mtu", 0xFFFF));
  if (auto n = t.get("flush_timeout")) profile.l2cap.flushTimeout = uint16_t(Number(*n, "flush_timeout", 0xFFFF));
  if (auto n = t.get("answers_ping")) profile.answersPing = Flag(*n, "answers_ping");
  if (auto n = t.get("ping_response")) {
    std::string text = Text(*n, "ping_response");
    // The characters are taken as raw bytes, with no terminator added.
    profile.pingResponse = air::Bytes(text.begin(), text.end());
  }
  if (auto n = t.get("vendor_id")) profile.vendorId = uint16_t(Number(*n, "vendor_id", 0xFFFF));
  if (auto n = t.get("product_id")) profile.productId = uint16_t(Number(*n, "product_id", 0xFFFF));
  if (auto n = t.get("listen"))
    for (auto& l : Array(*n, "listen")) {
      const auto& lt = Table(l, "a listen entry");
      Only(lt, "a listen entry", {"psm", "answer"});
      if (!lt.contains("psm")) Fail(l, "a listen entry needs a psm");
      // An entry with only a psm accepts connections.
      device.listens.push_back({uint16_t(Number(*lt.get("psm"), "psm", 0xFFFF)),
                                lt.contains("answer") ? Answer(*lt.get("answer")) : air::Listen::Accept});
    }
  if (auto n = t.get("sco")) profile.sco = ReadSco(Table(*n, "sco"), profile);
  if (auto n = t.get("sdp"))
    for (auto& r : Array(*n, "sdp")) {
      const auto& rt = Table(r, "an SDP record");
      Only(rt, "an SDP record", {"service_class", "psm", "name"});
      if (!rt.contains("service_class") || !rt.contains("psm")) Fail(r, "an SDP record needs service_class and psm");
      profile.sdpServices.push_back({.serviceClass = Uuid(*rt.get("service_class")),
                                  .psm = uint16_t(Number(*rt.get("psm"), "psm", 0xFFFF)),
                                  .name = rt.contains("name") ? Text(*rt.get("name"), "name") : std::string()});
    }
  // Steps keep the order of the file; they are not sorted by their `after` times.
  if (auto n = t.get("script"))
    for (auto& s : Array(*n, "script")) device.script.push_back(ReadStep(s));
  return device;
}

Description Read(const toml::table& root) {
  Only(root, "the description", {"radio", "registry", "boot", "privilege", "device"});
  Description d;
  // Thrown directly and without a line, since a table that is absent has no node to point at.
  if (!root.contains("radio")) throw Bad{"the description needs a [radio] with its address"};
  const auto& radio = Table(*root.get("radio"), "radio");
  Only(radio, "[radio]", {"address", "name", "capture"});
  if (!radio.contains("address")) Fail(radio, "[radio] needs an address");
  d.localAddress = Address(*radio.get("address"), "address");
  d.localName = radio.contains("name") ? Text(*radio.get("name"), "name") : "FERROW-HOST";
  if (auto n = radio.get("capture")) d.capture = Text(*n, "capture");
  // The keys here are names of registry values, so they are not checked against a list; each value
  // must fit a DWORD.
  if (auto n = root.get("registry"))
    for (auto&& [key, value] : Table(*n, "registry"))
      d.registry.emplace_back(std::string(key.str()), uint32_t(Number(value, key.str(), 0xFFFFFFFF)));
  if (auto n = root.get("boot")) {
    const auto& boot = Table(*n, "boot");
    Only(boot, "[boot]", {"packages", "local_service"});
    if (auto p = boot.get("packages"))
      for (auto& name : Array(*p, "packages")) d.packages.push_back(Text(name, "a package"));
    if (auto s = boot.get("local_service")) d.localService = Flag(*s, "local_service");
  }
  if (auto n = root.get("privilege")) {
    const auto& privilege = Table(*n, "privilege");
    Only(privilege, "[privilege]", {"groups"});
    if (auto g = privilege.get("groups"))
      for (auto& name : Array(*g, "groups")) d.managers.push_back(Text(name, "a group"));
  }
  // Starting with the radio's own address makes a device that repeats it fail just like two
  // devices sharing one.
  std::set<BTH_ADDR> seen{d.localAddress};
  if (auto n = root.get("device"))
    for (auto& entry : Array(*n, "device")) {
      // The device is added before the check for simplicity of access; a failure discards the
      // whole Description, so no partial one gets out.
      d.devices.push_back(ReadDevice(entry));
      if (!seen.insert(d.devices.back().profile.address).second)
        Fail(entry, "address " + ferrow::FormatAddress(d.devices.back().profile.address) + " is used twice");
    }
  return d;
}

}  // namespace

std::optional<Description> Parse(std::string_view text, std::string& error) {
  try {
    // The parsed tree is a temporary that lasts until Read has returned its copy.
    return Read(toml::parse(text));
  } catch (const toml::parse_error& e) {
    // Syntax errors get the same "line N: " form as those from Where. `error` is written only on
    // failure.
    error = "line " + std::to_string(e.source().begin.line) + ": " + std::string(e.description());
  } catch (const Bad& bad) {
    error = bad.why;
  }
  return std::nullopt;
}

std::optional<Description> Load(const std::string& path, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read " + path;
    return std::nullopt;
  }
  std::stringstream text;
  // An empty file yields empty text, which Parse then refuses for its missing [radio].
  text << in.rdbuf();
  auto description = Parse(text.str(), error);
  if (!description) error = path + ": " + error;
  return description;
}

// Takes only the address from the description. The name, capture file, packages, local service and
// groups are used neither here nor in Populate, and remain for the caller.
machine::MachineOptions Options(const Description& description, bool echoDebugLog) {
  machine::MachineOptions options;
  options.echoDebugLog = echoDebugLog;
  options.bluetooth = true;
  options.localAddress = description.localAddress;
  return options;
}

std::vector<std::shared_ptr<air::Device>> Populate(machine::Machine& machine, const Description& description,
                                                   PDRIVER_INITIALIZE driverEntry) {
  machine.addRecordingDevice(kFilterDevice);
  machine.linkDriver("ferrow.sys", driverEntry);
  for (const auto& [name, value] : description.registry) machine.registry().setDword(kServiceKey, name, value);
  std::vector<std::shared_ptr<air::Device>> devices;
  // The handles are pushed in the order of description.devices, so a caller can match handle i
  // with devices[i].script, which is not run here.
  for (const auto& d : description.devices) {
    auto device = machine.air().addDevice(d.profile);
    for (const auto& l : d.listens) device->listen(l.psm, l.how);
    devices.push_back(device);
  }
  return devices;
}

// Acts at once and ignores step.after, so the waiting is up to the caller. `value` is the service
// class for the two service steps and the PSM for a connect.
void Perform(air::Device& device, const Step& step) {
  switch (step.action) {
    case Step::Action::Pair: device.pair(); break;
    case Step::Action::Unpair: device.unpair(); break;
    case Step::Action::AddService: device.addService(step.value); break;
    case Step::Action::RemoveService: device.removeService(step.value); break;
    case Step::Action::Connect: device.connect(step.value); break;
    case Step::Action::OutOfRange: device.goOutOfRange(); break;
    case Step::Action::IntoRange: device.comeIntoRange(); break;
  }
}

}  // namespace world
