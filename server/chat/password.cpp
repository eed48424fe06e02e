/*
 * Hashes and checks passwords with libsodium's Argon2id string functions, starting libsodium
 * before each use. Every check passes through one process-wide counting semaphore that caps how
 * many run at once.
 */
#include "server/chat/password.h"

#include "server/chat/token.h"

#include <sodium.h>

#include <algorithm>
#include <semaphore>
#include <stdexcept>
#include <thread>

namespace mek {

namespace {

// Each check holds memory_bytes; more checks at once than cores gains nothing.
std::counting_semaphore<>& check_slots() {
  // There are at least two slots, even where hardware_concurrency reports 0 because the core count
  // is unknown.
  static std::counting_semaphore<> slots(std::max(2u, std::thread::hardware_concurrency()));
  return slots;
}

} // namespace

password_cost password_cost::cheapest() {
  return {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN};
}

std::string hash_password(std::string_view password, password_cost cost) {
  init_sodium();
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, password.data(), password.size(), cost.passes, cost.memory_bytes) != 0)
    throw std::runtime_error("not enough memory to hash the password");
  // The buffer holds a NUL-terminated string, so returning it copies the text up to the
  // terminator.
  return hash;
}

bool verify_password(const std::string& hash, std::string_view password) {
  init_sodium();
  check_slots().acquire();
  const bool match = crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
  check_slots().release();
  return match;
}

} // namespace mek
