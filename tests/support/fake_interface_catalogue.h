// The one test double of the network-interface catalogue
// (platform/netif/interface_catalogue.h): the interfaces and the
// interface-address entries the test sets, or a failure of either list.
// Installs itself for its lifetime. Safe for concurrent use. Header only.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/netif/interface_catalogue.h"

namespace krv::testing {

class FakeInterfaceCatalogue final : public platform::InterfaceCatalogue {
 public:
  FakeInterfaceCatalogue() {
    platform::setInterfaceCatalogue(std::shared_ptr<platform::InterfaceCatalogue>(std::shared_ptr<void>(), this));
  }
  ~FakeInterfaceCatalogue() override { platform::setInterfaceCatalogue(nullptr); }
  FakeInterfaceCatalogue(const FakeInterfaceCatalogue&) = delete;
  FakeInterfaceCatalogue& operator=(const FakeInterfaceCatalogue&) = delete;

  // Nothing: the list cannot be read.
  void setInterfaces(std::optional<std::vector<platform::CatalogueInterface>> list) {
    std::lock_guard guard(lock_);
    interfaces_ = std::move(list);
  }
  void setAddresses(std::optional<std::vector<platform::InterfaceAddressEntry>> list) {
    std::lock_guard guard(lock_);
    addresses_ = std::move(list);
  }

  std::optional<std::vector<platform::CatalogueInterface>> networkInterfaces() override {
    std::lock_guard guard(lock_);
    return interfaces_;
  }
  std::optional<std::vector<platform::InterfaceAddressEntry>> interfaceAddresses() override {
    std::lock_guard guard(lock_);
    return addresses_;
  }

 private:
  std::mutex lock_;
  std::optional<std::vector<platform::CatalogueInterface>> interfaces_{std::vector<platform::CatalogueInterface>{}};
  std::optional<std::vector<platform::InterfaceAddressEntry>> addresses_{std::vector<platform::InterfaceAddressEntry>{}};
};

}  // namespace krv::testing
