// The machines' event table is well formed.
#include <gtest/gtest.h>

#include "client/security/auth_new/eap/eap_machine_events.h"
#include "tests/support/event_capture.h"

TEST(EapMachineEvents, TableIsWellFormed) { EXPECT_TRUE(krv::testing::eventTableWellFormed(krv::auth::kEapMachineEvents)); }
