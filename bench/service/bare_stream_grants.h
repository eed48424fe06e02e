#pragma once

// What bench_service tells the bare stream server in a file: the accounts'
// one password, as a hash, and which conversation each page opens, by the
// digest of its token (so the file holds no secret in the clear).

#include "bench/service/bench_database.h"
#include "server/storage/storage.h"

#include <filesystem>
#include <string>
#include <unordered_map>

namespace bench {

struct bare_stream_grants {
  std::string password_hash;
  std::unordered_map<std::string, mek::page_grant> pages; // by token digest
};

void write_bare_stream_grants(const std::filesystem::path& file, const bench_layout& layout);
// Throws std::runtime_error when the file cannot be read or is not one
// write_bare_stream_grants wrote.
bare_stream_grants read_bare_stream_grants(const std::filesystem::path& file);

} // namespace bench
