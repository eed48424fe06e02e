#pragma once

#include <compare>
#include <string>

namespace mek {

// The conversation between two accounts, either way round: its accounts in
// byte order as std::string orders them. Storage and the event hub key
// conversations so; SQL is never asked to order them, as PostgreSQL's
// collation may not agree.
struct conversation_key {
  std::string low;
  std::string high;

  static conversation_key of(const std::string& a, const std::string& b) {
    return b < a ? conversation_key{b, a} : conversation_key{a, b};
  }
  auto operator<=>(const conversation_key&) const = default;
};

} // namespace mek
