// Fixture for tests of the socket layer: brings the layer's process-wide
// parts up before each test the way the layer's start does (task offload,
// ready-socket manager, default provider and factory) and takes them down
// after it, before the heap check.
//
// provider() and factory() are the defaults (the fixture holds their
// references). Teardown shuts the provider down synchronously; a test that
// leaves sockets alive fails there. Header-only.
#pragma once

#include <gtest/gtest.h>

#include "sil/sock/completion_context_impl.h"
#include "sil/sock/layer_state.h"
#include "sil/sock/provider_impl.h"
#include "sil/sock/ready_socket_manager.h"
#include "tests/support/engine_test.h"

namespace krv::testing {

class SilSockTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    addService("socket layer", [this] { return startLayer(); }, [this] { stopLayer(); });
  }

  SILSock::CUnixProvider* provider() const { return provider_; }
  SILSock::CCompletionContextFactory* factory() const { return factory_; }
  SILSock::ReadySocketManager* manager() const { return manager_; }

 private:
  bool startLayer() {
    const bool ok = succeeded(SILSock::registerTaskOffload(&offload_)) &&
                    (manager_ = SILSock::silReadyManagerCreate()) != nullptr &&
                    SILSock::publishReadyManager(manager_) && succeeded(SILSock::CUnixProvider::create(&provider_)) &&
                    succeeded(provider_->getCompletionContextFactory(&factory_)) &&
                    (installed_ = SILSock::installDefaults(provider_, factory_));
    if (!ok) stopLayer();
    return ok;
  }

  void stopLayer() {
    SILSock::CProvider* provider = provider_;
    SILSock::CCompletionContextFactory* factory = factory_;
    if (installed_) SILSock::takeDefaults(&provider, &factory);
    if (factory) factory->release();
    if (provider) {
      EXPECT_EQ(provider->shutdown(nullptr), kStatusSuccess) << "sockets were left alive";
      provider->release();
    }
    EXPECT_TRUE(SILSock::providerListWaitEmpty(1000));
    SILSock::ReadySocketManager* manager = SILSock::withdrawReadyManager();
    SILSock::silReadyManagerDestroy(manager ? manager : manager_);
    if (SILSock::getTaskOffload() == &offload_) SILSock::registerTaskOffload(nullptr);
    installed_ = false;
    provider_ = nullptr;
    factory_ = nullptr;
    manager_ = nullptr;
  }

  SILSock::CTOSSTaskOffload offload_;
  SILSock::ReadySocketManager* manager_ = nullptr;
  SILSock::CUnixProvider* provider_ = nullptr;
  SILSock::CCompletionContextFactory* factory_ = nullptr;
  bool installed_ = false;
};

}  // namespace krv::testing
