// The fake machine of the reporting model's tests (model_test_environment.cpp):
// "Test OS" 14.5.1, model "TestBook1,1" of "Test Vendor", computer name
// "Test Mac", a fixed
// platform identifier. Tests may change its fields and put them back.
#pragma once

#include "tests/fixtures/fake_system_info.h"

namespace krv::testing {

FakeSystemInfo& modelTestMachine();

}  // namespace krv::testing
