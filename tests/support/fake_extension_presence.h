// The one test double of the extension launcher's presence for the
// application's client: a flag the test sets. Header only.
#pragma once

#include <atomic>

#include "client/qz/osx/TessaruClient/xpc/xpc_client.h"

namespace krv::testing {

class FakeExtensionPresence final : public app::ExtensionPresence {
 public:
  bool extensionPresent() override { return present.load(); }
  std::atomic<bool> present{false};
};

}  // namespace krv::testing
