// The description of an emulated computer and the world around it, read from a TOML file: the
// local radio, registry values, driver packages present and the local service at boot, and the
// remote devices on the air with what they do. The demo's stage and ferrowd read the same format;
// apps/ferrowd/ferrowd.toml is the example that documents every key.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "air/air.h"
#include "machine/machine.h"

namespace world {

struct Listen {
  uint16_t psm = 0;
  air::Listen how = air::Listen::Accept;
};

// Something a device does by itself, `after` the machine booted.
struct Step {
  enum class Action { Pair, Unpair, AddService, RemoveService, Connect, OutOfRange, IntoRange };
  std::chrono::milliseconds after{0};
  Action action = Action::Pair;
  uint16_t value = 0;  // the service class or PSM
};

struct Device {
  air::DeviceSetup profile;
  std::vector<Listen> listens;
  std::vector<Step> script;
};

struct Description {
  BTH_ADDR localAddress = 0;
  std::string localName;
  std::string capture;  // a btsnoop file for what the local radio's host and controller exchange
  std::vector<std::pair<std::string, uint32_t>> registry;  // DWORD values of the driver's service key
  std::vector<std::string> packages;                        // installed at boot, by file name
  bool localService = false;                                // enabled at boot
  std::vector<std::string> managers;                        // groups with the load-driver privilege
  std::vector<Device> devices;
};

// Nothing, with the reason (and the line), when the text is not a valid description.
std::optional<Description> Parse(std::string_view text, std::string& error);
std::optional<Description> Load(const std::string& path, std::string& error);

// The machine options for the description: Bluetooth on, the radio's address.
machine::MachineOptions Options(const Description& description, bool echoDebugLog);

// Makes a booted machine what the description says, up to the packages and the service: the filter
// driver's stand-in, the driver linked in, the registry values, the devices on the air with their
// listening PSMs. Returns the devices' handles in the description's order.
std::vector<std::shared_ptr<air::Device>> Populate(machine::Machine& machine, const Description& description,
                                                   PDRIVER_INITIALIZE driverEntry);

// The driver's service name and the registry key of its parameters.
inline constexpr const char* kServiceName = "Velmoran";
inline constexpr const char* kServiceKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Velmoran";
inline constexpr const char* kFilterDevice = "\\Device\\KORVANUrbBthFilter";

// Runs one scripted step on a device.
void Perform(air::Device& device, const Step& step);

}  // namespace world
