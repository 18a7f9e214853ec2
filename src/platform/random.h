// Cryptographic random numbers and GUIDs.
#pragma once

#include <array>
#include <cstdint>

namespace velmo::platform {

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  std::array<uint8_t, 8> data4{};
};

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // A uniform random 32-bit number (CryptGenRandom of 4 bytes, little-endian). False when no
  // random provider is available.
  virtual bool Random32(uint32_t* value) = 0;
  // CoCreateGuid: a new random GUID. False on failure.
  virtual bool CreateGuid(Guid* guid) = 0;
};

}  // namespace velmo::platform
