#include "bench/service/bare_stream_grants.h"

#include "server/chat/password.h"
#include "server/chat/token.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace bench {

// The first line is the hash; then one line per page: "DIGEST OWNER PEER".
void write_bare_stream_grants(const std::filesystem::path& file, const bench_layout& layout) {
  std::ofstream out(file);
  // The cheapest hash, as the accounts in the database have: each sign-in
  // checks it on an I/O thread.
  out << mek::hash_password(layout.password, mek::password_cost::cheapest()) << '\n';
  for (std::size_t page = 0; page < layout.page_tokens.size(); ++page)
    out << mek::token_digest(layout.page_tokens[page]) << ' '
        << bench_layout::account(bench_layout::owner(page)) << ' '
        << bench_layout::account(bench_layout::peer(page)) << '\n';
  out.flush();
  if (!out)
    throw std::runtime_error("cannot write " + file.string());
}

bare_stream_grants read_bare_stream_grants(const std::filesystem::path& file) {
  std::ifstream in(file);
  bare_stream_grants grants;
  if (!std::getline(in, grants.password_hash) || grants.password_hash.empty())
    throw std::runtime_error("no password hash in " + file.string());
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string digest;
    mek::page_grant grant;
    if (!(fields >> digest >> grant.owner >> grant.peer))
      throw std::runtime_error("not a page line in " + file.string() + ": " + line);
    grants.pages.emplace(std::move(digest), std::move(grant));
  }
  return grants;
}

} // namespace bench
