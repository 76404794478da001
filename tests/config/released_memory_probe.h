// Looks into every block this test program gives back through operator
// delete while a probe is armed, for byte strings that must have been wiped
// before their memory was released (a key, its base64 text). The program's
// operator new and delete are replaced for that (released_memory_probe.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace krv::testing {

class ReleasedMemoryProbe {
 public:
  // Arms the probe for the watched strings (one probe at a time).
  explicit ReleasedMemoryProbe(std::vector<std::string> watched);
  ~ReleasedMemoryProbe();
  ReleasedMemoryProbe(const ReleasedMemoryProbe&) = delete;
  ReleasedMemoryProbe& operator=(const ReleasedMemoryProbe&) = delete;

  // Released blocks so far that held one of the watched strings.
  size_t unwipedBlocks() const;

  // Called by the replaced operator delete.
  static void inspect(const void* block, size_t size);

 private:
  std::vector<std::string> watched_;
};

}  // namespace krv::testing
