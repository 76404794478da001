// The machines' event table is well formed.
#include <gtest/gtest.h>

#include "auth/eap/eap_machine_events.h"
#include "tests/fixtures/event_capture.h"

TEST(EapMachineEvents, TableIsWellFormed) { EXPECT_TRUE(krv::testing::eventTableWellFormed(krv::auth::kEapMachineEvents)); }
