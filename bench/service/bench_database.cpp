#include "bench/service/bench_database.h"

#include "server/chat/password.h"
#include "server/chat/token.h"
#include "server/storage/sqlite_storage.h"

#include <chrono>
#include <system_error>

namespace bench {

namespace {

std::int64_t a_day_from_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count() + 24 * 3600;
}

void fill(const std::filesystem::path& file, bench_layout& layout) {
  mek::sqlite_storage storage(file);
  // One hash for every account: hashing is made slow on purpose.
  const std::string hash = mek::hash_password(layout.password, mek::password_cost::cheapest());
  for (std::size_t a = 0; a < bench_layout::accounts; ++a)
    storage.add_account(bench_layout::account(a), hash);
  const std::int64_t expires = a_day_from_now();
  for (std::size_t p = 0; p < bench_layout::pages; ++p) {
    layout.page_tokens.push_back(mek::random_hex(32));
    const mek::page_grant grant{bench_layout::account(bench_layout::owner(p)),
                                bench_layout::account(bench_layout::peer(p))};
    storage.add_page(mek::token_digest(layout.page_tokens.back()), grant, expires);
  }
}

} // namespace

bench_layout create_database(const std::filesystem::path& file) {
  bench_layout layout;
  layout.password = mek::random_hex(8);
  // Each insert is its own durable transaction; in memory-backed /dev/shm
  // they cost nothing, and the finished file is then copied where the
  // server's writes will really go to disk.
  const std::filesystem::path shm = "/dev/shm";
  std::error_code error;
  if (!std::filesystem::is_directory(shm, error)) {
    fill(file, layout);
    return layout;
  }
  const auto scratch = shm / ("mek_bench_" + mek::random_hex(8) + ".sqlite");
  fill(scratch, layout);
  std::filesystem::copy_file(scratch, file);
  // Closing the last connection folds the write-ahead log into the file;
  // should one be left, it holds some of the data.
  if (std::filesystem::exists(scratch.string() + "-wal", error))
    std::filesystem::copy_file(scratch.string() + "-wal", file.string() + "-wal");
  for (const char* suffix : {"", "-wal", "-shm"})
    std::filesystem::remove(scratch.string() + suffix, error);
  return layout;
}

} // namespace bench
