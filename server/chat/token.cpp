/*
 * Makes random hex secrets and BLAKE2b digests of tokens with libsodium; each function first makes
 * sure libsodium has started.
 */
#include "server/chat/token.h"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace mek {

namespace {

std::string to_hex(const unsigned char* data, std::size_t size) {
  // sodium_bin2hex writes a terminating NUL, so the string gets one extra byte, which pop_back
  // then drops.
  std::string hex(size * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), data, size);
  hex.pop_back();
  return hex;
}

} // namespace

void init_sodium() {
  // The function-local static runs sodium_init only once; a failure is remembered, and every later
  // call throws again.
  static const bool ready = sodium_init() >= 0;
  if (!ready)
    throw std::runtime_error("libsodium could not start");
}

std::string random_hex(std::size_t bytes) {
  init_sodium();
  std::vector<unsigned char> buffer(bytes);
  randombytes_buf(buffer.data(), buffer.size());
  std::string hex = to_hex(buffer.data(), buffer.size());
  sodium_memzero(buffer.data(), buffer.size());
  return hex;
}

std::string token_digest(std::string_view token) {
  init_sodium();
  unsigned char digest[crypto_generichash_BYTES];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(token.data()),
                     token.size(), nullptr, 0);
  return to_hex(digest, sizeof digest);
}

} // namespace mek
