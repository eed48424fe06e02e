/*
 * Builds a 32-digit lowercase hex id from a millisecond timestamp and random bits.
 */
#include "common/client_id.h"

#include <cstdint>
#include <random>

namespace mek {

std::string new_client_id(std::chrono::system_clock::time_point now) {
  static constexpr char digits[] = "0123456789abcdef";
  const auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  std::string id(32, '0');
  // Writes the low 48 bits of the milliseconds, most significant nibble first: i = 11 puts bits 44
  // to 47 into id[0].
  for (int i = 11; i >= 0; --i)
    id[static_cast<std::size_t>(11 - i)] = digits[(ms >> (4 * i)) & 0xf];
  std::random_device source;
  // Each 32-bit draw fills up to eight digits; the 20 random digits take three draws, with the
  // last one using four.
  for (std::size_t at = 12; at < id.size();) {
    std::uint32_t bits = source();
    for (int nibble = 0; nibble < 8 && at < id.size(); ++nibble, bits >>= 4)
      id[at++] = digits[bits & 0xf];
  }
  return id;
}

} // namespace mek
