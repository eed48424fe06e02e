/*
 * Builds the id from four 32-bit draws of std::random_device, each written as eight hex digits,
 * lowest nibble first.
 */
#include "random_id.h"

#include <cstdint>
#include <random>

namespace companion {

std::string random_hex_id() {
  static constexpr char digits[] = "0123456789abcdef";
  std::random_device source;
  std::string id;
  for (int word = 0; word < 4; ++word) {
    std::uint32_t bits = source();
    for (int nibble = 0; nibble < 8; ++nibble, bits >>= 4)
      id += digits[bits & 0xf];
  }
  return id;
}

} // namespace companion
