/*
 * Boots a fresh machine for each test and, once it has been shut down, turns each verifier finding
 * and pool block still there into a test failure.
 */
#include "machine_test.h"

#include "nt/host.h"

namespace testsupport {

void MachineTest::SetUp() { machine_ = std::make_unique<machine::Machine>(options()); }

void MachineTest::TearDown() {
  machine_->shutdown();
  for (const nt::Violation& v : machine_->verifier().take())
    ADD_FAILURE() << "verifier: " << v.rule << ": " << v.object << " [" << v.where << "]";
  for (const nt::PoolBlock& b : machine_->kernel().poolBlocks())
    ADD_FAILURE() << "pool left allocated: tag " << nt::TagText(b.tag) << ", " << b.size << " bytes, " << b.site();
  machine_.reset();
}

// take() empties the verifier, so findings that don't match are reported again for a later call or
// TearDown. An empty fragment matches any object.
void MachineTest::expectViolation(std::string_view rule, std::string_view objectFragment) {
  auto all = machine_->verifier().take();
  bool found = false;
  for (const nt::Violation& v : all) {
    if (v.rule == rule && v.object.find(objectFragment) != std::string::npos) {
      found = true;
      continue;
    }
    machine_->verifier().report(v.rule, v.object, v.where);  // not the expected one: keep it
  }
  EXPECT_TRUE(found) << "expected a verifier report: " << rule;
}

}  // namespace testsupport
