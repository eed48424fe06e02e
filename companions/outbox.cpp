#include "companions/outbox.h"

#include "common/client_id.h"
#include "common/text.h"
#include "common/wire.h"
#include "companions/file_lock.h"
#include "companions/program.h"
#include "companions/service_api.h"
#include "exchange/atomic_file.h"
#include "exchange/read_file.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#ifndef _WIN32
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace companion {
namespace {

using nlohmann::json;

constexpr std::string_view entry_extension = ".msg";
// Far above the service's own limits, so a refused message is still read and
// moved aside rather than left blocking the queue.
// A message may be as long as the information file lets it be.
constexpr std::size_t entry_limit = std::size_t(64) << 20;

// The entry files, sorted by name; temporary files of a write in progress
// are left out.
std::vector<std::filesystem::path> list_entries(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> entries;
  std::error_code ec;
  for (const auto& item : std::filesystem::directory_iterator(folder, ec))
    if (item.is_regular_file(ec) && item.path().filename().string().ends_with(entry_extension))
      entries.push_back(item.path());
  std::sort(entries.begin(), entries.end());
  return entries;
}

// The position an entry takes in the queue: the leading number of its name.
unsigned long long position_of(const std::filesystem::path& entry) {
  unsigned long long position = 0;
  return std::sscanf(entry.filename().string().c_str(), "%llu-", &position) == 1 ? position : 0;
}

// Returns whether the folder was made now.
bool make_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (!std::filesystem::create_directories(folder, ec))
    return false;
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  return true;
}

// A new entry outlasts a crash or a power cut only once the folder that names
// it (and a new folder's parent) is on disk too. On Windows the rename that
// puts it there writes through.
bool sync_folder([[maybe_unused]] const std::filesystem::path& folder) {
#ifdef _WIN32
  return true;
#else
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return false;
  // EINVAL: a file system that keeps folders on disk without being asked.
  const bool synced = ::fsync(fd) == 0 || errno == EINVAL;
  ::close(fd);
  return synced;
#endif
}

} // namespace

outbox::outbox(const exchange::exchange_folder& folder) : folder_(folder.cache() / "outbox") {}

bool outbox::enqueue(std::string_view from, std::string_view to, std::string_view text,
                     std::string_view client_id) const {
  const bool new_folder = make_private_folder(folder_);
  const std::string id = client_id.empty() ? mek::new_client_id() : std::string(client_id);
  // The next position after the last entry. Two companions enqueueing at the
  // same moment may take the same position; the ids keep their names apart.
  const auto entries = list_entries(folder_);
  const std::string same_id = "-" + id + std::string(entry_extension);
  if (std::any_of(entries.begin(), entries.end(),
                  [&](const auto& entry) { return entry.filename().string().ends_with(same_id); }))
    return true;
  const unsigned long long position = entries.empty() ? 1 : position_of(entries.back()) + 1;
  char number[32];
  std::snprintf(number, sizeof number, "%020llu", position);
  const auto file = folder_ / (std::string(number) + "-" + id + std::string(entry_extension));
  // An outbox entry is the message as it is sent, with its sender.
  json entry = to_json(mek::wire::message_request{id, std::string(to), std::string(text)});
  entry["from"] = from;
  if (!exchange::write_file_atomically(file, mek::wire::text_of(entry), /*owner_only=*/true))
    return false;
  if (sync_folder(folder_) && (!new_folder || sync_folder(folder_.parent_path())))
    return true;
  std::error_code ec;
  std::filesystem::remove(file, ec);
  return false;
}

outbox::flush_result outbox::flush(service_client& client, const session& s) const {
  if (!std::filesystem::is_directory(folder_))
    return flush_result::all_sent;
  const auto lock = file_lock::acquire(folder_ / "lock", lock_patience);
  if (!lock) {
    report("the outbox is locked by another companion; its messages wait for the next run");
    return flush_result::busy;
  }
  // Messages enqueued while the flush runs are taken in a further pass.
  std::set<std::filesystem::path> seen;
  bool rejected = false;
  for (bool found = true; found;) {
    found = false;
    for (const auto& entry : list_entries(folder_)) {
      if (!seen.insert(entry).second)
        continue;
      found = true;
      const step done = deliver(client, s, entry);
      if (done == step::stop)
        return flush_result::stopped;
      rejected = rejected || done == step::rejected;
    }
  }
  return rejected ? flush_result::some_rejected : flush_result::all_sent;
}

outbox::step outbox::deliver(service_client& client, const session& s,
                             const std::filesystem::path& entry) const {
  const auto text = exchange::read_whole_file(entry, entry_limit);
  if (!text) {
    if (!std::filesystem::exists(entry))
      return step::next;
    reject(entry, "unreadable");
    return step::rejected;
  }
  const auto message = json::parse(*text, nullptr, false);
  const auto field = [&](const char* name) { return mek::wire::string_field(message, name).value_or(""); };
  const std::string id = field("id"), from = field("from");
  if (!mek::is_lower_hex(id, 32) || from.empty()) {
    reject(entry, "not a well-formed message");
    return step::rejected;
  }
  if (from != s.account)
    return step::next;

  // Each part is its own message with its own id, the first the entry's, so
  // that sending the whole again after a lost answer or a stop stores each
  // part once; the entry goes only once every part is confirmed.
  const std::string whole = field("text");
  const auto parts = text_parts(whole, service_text_limit);
  for (std::size_t k = 0; k < parts.size(); ++k) {
    const reply answer = post_message(client, s.token, part_id(id, k), field("to"), parts[k]);
    if (answer.status == 200 || answer.status == 201)
      continue;
    // Refusals that no retry can change; 409: the service holds another
    // message under this id, and this one must not be lost by deleting it.
    if (answer.status == 400 || answer.status == 404 || answer.status == 409 || answer.status == 413) {
      reject(entry, describe(answer) + (parts.size() > 1 ? " (part " + std::to_string(k + 1) + " of " +
                                                               std::to_string(parts.size()) + ")"
                                                         : std::string()));
      return step::rejected;
    }
    report("message not delivered yet, " + describe(answer) + "; it waits in the outbox");
    return step::stop;
  }
  std::error_code ec;
  // Should the removal fail, the next run sends it again and the service
  // recognises the ids.
  if (!std::filesystem::remove(entry, ec))
    report("could not remove a delivered message from the outbox");
  return step::next;
}

std::vector<std::string_view> text_parts(std::string_view text, std::size_t limit) {
  std::vector<std::string_view> parts;
  while (text.size() > limit) {
    std::size_t cut = limit;
    // Back over the continuation bytes (10xxxxxx) of a character cut in two.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
      --cut;
    if (cut == 0)
      cut = limit; // not UTF-8 at all: cut where the limit is
    parts.push_back(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  parts.push_back(text);
  return parts;
}

std::string part_id(std::string_view id, std::size_t k) {
  std::string derived(id);
  if (k == 0)
    return derived;
  // The last four hex digits, added to k: a part's id differs from the
  // entry's and from every other part's, and is the same on every run.
  const unsigned tail = static_cast<unsigned>(std::stoul(derived.substr(28), nullptr, 16));
  char hex[8];
  std::snprintf(hex, sizeof hex, "%04x", static_cast<unsigned>((tail + k) & 0xFFFF));
  derived.replace(28, 4, hex);
  return derived;
}

void outbox::reject(const std::filesystem::path& entry, std::string_view why) const {
  make_private_folder(rejected_folder());
  std::error_code ec;
  std::filesystem::rename(entry, rejected_folder() / entry.filename(), ec);
  report("message " + entry.filename().string() + " moved to cache/outbox/rejected/: " + std::string(why) +
         (ec ? " (the move failed: " + ec.message() + ")" : ""));
}

} // namespace companion
