#include <gtest/gtest.h>
#include "machine_test.h"
using testsupport::MachineTest;
TEST_F(MachineTest, Boots) { EXPECT_EQ(machine().pnp().nodes().size(), 0u); }
