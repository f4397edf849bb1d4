// ferrowd's computer: the machine booted from a description, the scripted behaviour of its
// devices, and the management operations the daemon's privileged clients ask for.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service.h"
#include "world.h"

namespace ferrowd {

class Computer final : public Management {
 public:
  // `packageDirectory` holds the driver packages the description and install requests name.
  Computer(world::Description description, std::string packageDirectory, bool echoDebugLog);
  ~Computer() override;

  // Brings the machine to the description's boot state (local service, packages) and starts the
  // devices' scripts; false, with the reason, when that fails.
  bool boot(std::string& error);

  frames::Reply manage(const frames::Manage& request) override;
  frames::MachineStatus status() override;

  machine::Machine& machine() { return machine_; }

  // Stops the scripts and the machine; the verifier's findings and any pool left, one line each.
  std::vector<std::string> shutdown();

 private:
  NTSTATUS install(const std::string& package);
  std::shared_ptr<air::Device> device(uint64_t address) const;
  void runScripts();

  world::Description description_;
  std::string packageDirectory_;
  machine::Machine machine_;
  std::map<uint64_t, std::shared_ptr<air::Device>> devices_;
  bool asleep_ = false;  // changed on the management thread only

  std::mutex scriptMutex_;
  std::condition_variable scriptChanged_;
  bool scriptStop_ = false;
  std::thread script_;
};

}  // namespace ferrowd
