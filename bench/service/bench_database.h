#pragma once

// The accounts and conversation pages the benchmark uses, written straight
// into the server's SQLite file before the server starts: signing up
// thousands of accounts through the HTTP API would take longer than the
// measurements.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

// Page i belongs to owner i % accounts and shows the conversation with the
// owner's (1 + i / accounts)-th next account, so every page is a different
// conversation and each owner holds pages_per_owner of them.
struct bench_layout {
  static constexpr std::size_t accounts = 1000;
  static constexpr std::size_t pages = 19000;
  static constexpr std::size_t pages_per_owner = pages / accounts;

  static std::string account(std::size_t index) { return std::to_string(100000 + index); }
  static std::size_t owner(std::size_t page) { return page % accounts; }
  static std::size_t peer(std::size_t page) { return (owner(page) + 1 + page / accounts) % accounts; }

  std::string password;
  std::vector<std::string> page_tokens; // by page
};

// Creates `file` with the accounts (one password for all) and the pages.
bench_layout create_database(const std::filesystem::path& file);

} // namespace bench
