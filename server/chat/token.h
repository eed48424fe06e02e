#pragma once

#include "common/text.h"

#include <cstddef>
#include <string>
#include <string_view>

// Bearer secrets (session tokens, page tokens) are random bytes written as
// lowercase hex. Storage keeps only their digest, so a copy of the database
// cannot be used to act for anybody.
namespace mek {

// Makes libsodium ready; throws when it cannot start. Safe to call often.
void init_sodium();

// `bytes` random bytes as 2 * `bytes` lowercase hex digits.
std::string random_hex(std::size_t bytes);

// The BLAKE2b-256 digest of a token, as 64 lowercase hex digits.
std::string token_digest(std::string_view token);

} // namespace mek
