#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mek {

// The Argon2id work done for each password. The cost is stored in each hash,
// so checking a password costs what hashing it did.
struct password_cost {
  unsigned long long passes;
  std::size_t memory_bytes;

  // About 40 ms and 32 MiB on a small machine: a sign-in stays well inside
  // the client's 200 ms budget while guessing stays expensive.
  static password_cost standard() { return {3, std::size_t(32) << 20}; }
  // The least libsodium allows; for tests only.
  static password_cost cheapest();
};

// Argon2id hash in libsodium's self-describing string form; throws when the
// memory cannot be had.
std::string hash_password(std::string_view password, password_cost cost);

// Whether `password` matches `hash`. At most a few checks run at once, so a
// burst of sign-ins cannot exhaust memory.
bool verify_password(const std::string& hash, std::string_view password);

} // namespace mek
