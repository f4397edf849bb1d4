// The fixture every test uses: a booted machine with the verifier on. The test fails on any
// verifier finding it did not expect and on any pool still allocated when the machine stops.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string_view>

#include "machine/machine.h"

namespace testsupport {

class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  machine::Machine& machine() { return *machine_; }
  // Removes the findings of the given rule, failing when there is none: for tests whose point
  // is that the verifier catches something.
  void expectViolation(std::string_view rule, std::string_view objectFragment = {});

  virtual machine::MachineOptions options() { return {}; }

  std::unique_ptr<machine::Machine> machine_;
};

}  // namespace testsupport
