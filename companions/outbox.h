#pragma once

#include "companions/service_client.h"
#include "companions/session.h"
#include "exchange/exchange_folder.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace companion {

// Messages waiting to be delivered, in cache/outbox/: one file per message,
// named so that the names sort in the order the messages were enqueued. Each
// holds the sender, the recipient, the text and a client id made once at
// enqueueing, so that sending it again after a lost answer never stores it
// twice. Messages the service refuses for good go to cache/outbox/rejected/.
class outbox {
public:
  // How long a flush waits for another companion's flush to finish.
  static constexpr std::chrono::milliseconds lock_patience{15000};

  explicit outbox(const exchange::exchange_folder& folder);

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path rejected_folder() const { return folder_ / "rejected"; }

  // Stores a message at the end of the queue under `client_id` (32 hex
  // digits), or under a new id when it is empty. A message whose id already
  // waits in the queue is not stored again. Returns true once the message is
  // on disk, false when it could not be stored.
  bool enqueue(std::string_view from, std::string_view to, std::string_view text,
               std::string_view client_id = {}) const;

  // The most text the service takes in one message, in UTF-8 bytes.
  static constexpr std::size_t service_text_limit = 65536;

  enum class flush_result { all_sent, some_rejected, stopped, busy };

  // Sends the waiting messages of the session's account, oldest first, and
  // removes each once the service confirms it; the messages of other accounts
  // wait for their own session. A text longer than the service takes goes as
  // several messages, cut between characters, in order. Stops at the first
  // message the service could not take for now, so that the order holds; the
  // rest waits for the next run. Messages refused for good go to rejected/.
  // Holds an exclusive lock on cache/outbox/lock throughout, so two
  // companions never send the same message at once.
  flush_result flush(service_client& client, const session& s) const;

private:
  enum class step { next, rejected, stop };
  step deliver(service_client& client, const session& s, const std::filesystem::path& entry) const;
  void reject(const std::filesystem::path& entry, std::string_view why) const;

  std::filesystem::path folder_;
};

// `text` in parts of at most `limit` bytes, each cut between two UTF-8
// characters; one part (perhaps empty) when it fits whole.
std::vector<std::string_view> text_parts(std::string_view text, std::size_t limit);
// The client id of part `k` of the message with client id `id` (32 hex
// digits): `id` itself for the first part, and for the others the same
// digits but the last four, which count on from `id`'s.
std::string part_id(std::string_view id, std::size_t k);

} // namespace companion
