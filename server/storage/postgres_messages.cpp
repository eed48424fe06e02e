#include "server/storage/postgres_storage.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

namespace mek {

namespace {

// PostgreSQL takes notification payloads shorter than 8000 bytes.
constexpr std::size_t max_payload_bytes = 7900;

} // namespace

// One transaction of two statements whatever the batch's size, each taking a
// column of the batch as an array. The batch's conversations are locked in
// one fixed order, so that instances storing into the same conversations
// wait for each other rather than deadlock; ids are given under those locks,
// so each conversation's ids commit gap-free and in increasing order. A
// batch is first tried as all new; only when one of its client ids is found
// stored (a sender's retry, mostly) is it done again, looking them up first.
std::vector<store_outcome> postgres_storage::store_messages(std::span<const new_message> messages) {
  if (messages.empty())
    return {};
  // The first message of each (sender, client id); later ones repeat it.
  std::vector<std::size_t> first(messages.size());
  std::vector<std::size_t> unique;
  std::map<std::pair<std::string_view, std::string_view>, std::size_t> position;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto [at, added] = position.try_emplace({messages[i].sender, messages[i].client_id}, unique.size());
    if (added)
      unique.push_back(i);
    first[i] = at->second;
  }
  std::vector<conversation_key> conversations;
  std::vector<std::string> senders, client_ids;
  for (const auto i : unique) {
    conversations.push_back(conversation_key::of(messages[i].sender, messages[i].recipient));
    senders.push_back(messages[i].sender);
    client_ids.push_back(messages[i].client_id);
  }
  std::sort(conversations.begin(), conversations.end());
  conversations.erase(std::unique(conversations.begin(), conversations.end()), conversations.end());
  std::vector<std::string> lows, highs;
  for (const auto& [low, high] : conversations) {
    lows.push_back(low);
    highs.push_back(high);
  }
  const std::string low_array = text_array(lows), high_array = text_array(highs);
  const std::string sender_array = text_array(senders), client_id_array = text_array(client_ids);

  // Per unique message: its outcome and the recipient it was stored with.
  using stored = std::vector<std::pair<store_outcome, std::string>>;
  bool some_stored = false;
  const stored results = transaction([&](postgres_connection& db) {
    // Makes the missing conversations and locks them all, in the batch's
    // (sorted) order, reading each one's last id.
    const auto locked =
        db.exec("INSERT INTO conversations (low, high) SELECT l, h FROM unnest($1::text[], $2::text[]) "
                "WITH ORDINALITY AS t(l, h, n) ORDER BY n "
                "ON CONFLICT (low, high) DO UPDATE SET last_id = conversations.last_id "
                "RETURNING low, high, last_id",
                {low_array, high_array});
    if (locked.rows() != static_cast<int>(conversations.size()))
      throw storage_error("a conversation vanished while messages were stored into it");
    std::map<conversation_key, std::int64_t> last_id;
    for (int row = 0; row < locked.rows(); ++row)
      last_id[{locked.text(row, 0), locked.text(row, 1)}] = locked.number(row, 2);

    stored out(unique.size());
    std::vector<bool> known(unique.size());
    const auto existing = !some_stored
                              ? postgres_result()
                              : db.exec("SELECT t.n, m.id, m.sender, m.sent, m.body, m.recipient "
                                        "FROM unnest($1::text[], $2::bpchar[]) WITH ORDINALITY AS t(s, c, n) "
                                        "JOIN messages m ON m.sender = t.s AND m.client_id = t.c",
                                        {sender_array, client_id_array});
    for (int row = 0; row < existing.rows(); ++row) {
      const auto k = static_cast<std::size_t>(existing.number(row, 0) - 1);
      const auto& message = messages[unique[k]];
      store_outcome outcome{
          {existing.number(row, 1), existing.text(row, 2), existing.number(row, 3), existing.text(row, 4)},
          false};
      outcome.conflicting = conflicts(message, outcome.message.text, existing.text(row, 5));
      out[k] = {std::move(outcome), existing.text(row, 5)};
      known[k] = true;
    }

    std::vector<std::string> new_lows, new_highs, new_senders, new_client_ids, recipients, bodies;
    std::vector<std::int64_t> ids, times;
    std::set<conversation_key> touched;
    for (std::size_t k = 0; k < unique.size(); ++k) {
      if (known[k])
        continue;
      const auto& message = messages[unique[k]];
      auto key = conversation_key::of(message.sender, message.recipient);
      const std::int64_t id = ++last_id.at(key);
      touched.insert(key);
      new_lows.push_back(std::move(key.low));
      new_highs.push_back(std::move(key.high));
      ids.push_back(id);
      new_senders.push_back(message.sender);
      new_client_ids.push_back(message.client_id);
      recipients.push_back(message.recipient);
      times.push_back(message.time);
      bodies.push_back(message.text);
      store_outcome outcome{{id, message.sender, message.time, message.text}, true};
      outcome.previous = id - 1;
      out[k] = {std::move(outcome), message.recipient};
    }
    if (ids.empty())
      return out;
    std::vector<std::string> touched_lows, touched_highs, payloads;
    std::vector<std::int64_t> touched_last;
    for (const auto& [key, last] : last_id) {
      if (!touched.contains(key))
        continue;
      touched_lows.push_back(key.low);
      touched_highs.push_back(key.high);
      touched_last.push_back(last);
      const std::string line = key.low + " " + key.high + " " + std::to_string(last);
      // Few notifications, each naming many conversations, one per line:
      // every listening instance handles each notification.
      if (payloads.empty() || payloads.back().size() + 1 + line.size() > max_payload_bytes)
        payloads.push_back(line);
      else
        payloads.back() += "\n" + line;
    }
    // Stores the messages, moves the conversations' last ids on, and tells
    // the listeners, who hear of it only once it is committed.
    const auto inserted = db.exec(
        "WITH added AS (INSERT INTO messages (low, high, id, sender, client_id, recipient, sent, body) "
        "SELECT * FROM unnest($1::text[], $2::text[], $3::bigint[], $4::text[], $5::bpchar[], $6::text[], "
        "$7::bigint[], $8::text[]) ON CONFLICT (sender, client_id) DO NOTHING RETURNING 1), "
        "moved AS (UPDATE conversations c SET last_id = t.last "
        "FROM unnest($9::text[], $10::text[], $11::bigint[]) AS t(l, h, last) "
        "WHERE c.low = t.l AND c.high = t.h) "
        "SELECT (SELECT count(*) FROM added), "
        "(SELECT count(*) FROM (SELECT pg_notify('mek_messages', p) FROM unnest($12::text[]) AS p) AS told)",
        {text_array(new_lows), text_array(new_highs), number_array(ids), text_array(new_senders),
         text_array(new_client_ids), text_array(recipients), number_array(times), text_array(bodies),
         text_array(touched_lows), text_array(touched_highs), number_array(touched_last),
         text_array(payloads)});
    // One of the client ids was stored already: by an earlier try of the
    // same sender, or meanwhile by another instance, maybe in another
    // conversation. Begin again, looking for them first.
    if (inserted.number(0, 0) != static_cast<std::int64_t>(ids.size())) {
      some_stored = true;
      throw postgres_retry("a message's client id was stored already");
    }
    return out;
  });

  std::vector<store_outcome> outcomes;
  outcomes.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& [outcome, recipient] = results[first[i]];
    if (unique[first[i]] == i) {
      outcomes.push_back(outcome);
      continue;
    }
    store_outcome repeat{outcome.message, false};
    repeat.conflicting = conflicts(messages[i], outcome.message.text, recipient);
    outcomes.push_back(std::move(repeat));
  }
  return outcomes;
}

std::vector<message_record> postgres_storage::slice(const conversation_key& conversation, std::int64_t bound,
                                                    std::size_t limit, bool older) {
  const auto& [low, high] = conversation;
  auto db = acquire();
  const auto rows =
      db->exec(older ? "SELECT id, sender, sent, body FROM messages WHERE low = $1 AND high = $2 AND id < $3 "
                       "ORDER BY id DESC LIMIT $4"
                     : "SELECT id, sender, sent, body FROM messages WHERE low = $1 AND high = $2 AND id > $3 "
                       "ORDER BY id LIMIT $4",
               {low, high, bound, sql_limit(limit)});
  std::vector<message_record> messages;
  for (int row = 0; row < rows.rows(); ++row)
    messages.push_back({rows.number(row, 0), rows.text(row, 1), rows.number(row, 2), rows.text(row, 3)});
  if (older)
    std::reverse(messages.begin(), messages.end());
  return messages;
}

} // namespace mek
