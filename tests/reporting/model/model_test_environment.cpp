// The machine the model's tests see: a fake system information installed
// before any test runs, so that the client state's once-read values (OS
// version, model) and the device name are the same on every machine.
#include <gtest/gtest.h>

#include "tests/reporting/model/model_test_environment.h"

namespace krv::testing {

FakeSystemInfo& modelTestMachine() {
  static const std::shared_ptr<FakeSystemInfo> machine = [] {
    auto info = std::make_shared<FakeSystemInfo>();
    info->version = platform::OsVersion{14, 5, 1};
    info->name = "Test OS";
    info->productId = "TestBook1,1";
    info->vendor = "Test Vendor";
    info->computer = "  Test Mac  ";
    info->uuid = "6F2C0D1E-1111-4A2B-9C3D-0123456789AB";
    return info;
  }();
  return *machine;
}

namespace {

class ModelTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    platform::setProcessSystemInfo(std::shared_ptr<platform::SystemInfo>(std::shared_ptr<void>(), &modelTestMachine()));
  }
  void TearDown() override { platform::setProcessSystemInfo(nullptr); }
};

[[maybe_unused]] ::testing::Environment* const modelTestEnvironment =
    ::testing::AddGlobalTestEnvironment(new ModelTestEnvironment);

}  // namespace
}  // namespace krv::testing
