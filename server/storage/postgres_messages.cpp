#include "server/storage/postgres_storage.h"

#include <algorithm>
#include <map>
#include <utility>

namespace mek {

namespace {

// Moves each conversation of the batch on by its count of new messages
// (making the missing ones), stores the messages under the ids that frees,
// and tells the listeners: one statement, so one round trip, and the
// conversations stay locked only while it runs and commits. The rows are
// taken in the order given, sorted, so that instances storing into the same
// conversations wait for each other rather than deadlock; each
// conversation's ids therefore commit gap-free and in increasing order.
// A client id stored already undoes the whole statement.
//
// Listeners hear once it is committed, one line "<low> <high> <last id>"
// per conversation. PostgreSQL takes payloads shorter than 8000 bytes; a
// line is at most 20 + 1 + 20 + 1 + 19 bytes and its newline, so 127 fit.
constexpr postgres_statement store_statement{
    "mek_store_messages",
    "WITH moved AS ("
    " INSERT INTO conversations AS v (low, high, last_id)"
    " SELECT l, h, k FROM unnest($1::text[], $2::text[], $3::bigint[]) WITH ORDINALITY AS t(l, h, k, n)"
    " ORDER BY n"
    " ON CONFLICT (low, high) DO UPDATE SET last_id = v.last_id + excluded.last_id"
    " RETURNING low, high, last_id),"
    "added AS ("
    " INSERT INTO messages (low, high, id, sender, client_id, recipient, sent, body)"
    " SELECT t.l, t.h, m.last_id + t.o, t.s, t.c, t.r, t.w, t.b"
    " FROM unnest($4::text[], $5::text[], $6::bigint[], $7::text[], $8::bpchar[], $9::text[], $10::bigint[],"
    " $11::text[]) AS t(l, h, o, s, c, r, w, b)"
    " JOIN moved m ON m.low = t.l AND m.high = t.h),"
    "told AS ("
    " SELECT pg_notify('mek_messages', string_agg(low || ' ' || high || ' ' || last_id, E'\\n'))"
    " FROM (SELECT *, (row_number() OVER () - 1) / 127 AS chunk FROM moved) AS lines GROUP BY chunk)"
    "SELECT low, high, last_id FROM moved CROSS JOIN (SELECT count(*) FROM told) AS sent"};

// The messages stored under the given senders' client ids, by position.
constexpr postgres_statement lookup_statement{
    "mek_stored_messages", "SELECT t.n, m.id, m.sender, m.sent, m.body, m.recipient "
                           "FROM unnest($1::text[], $2::bpchar[]) WITH ORDINALITY AS t(s, c, n) "
                           "JOIN messages m ON m.sender = t.s AND m.client_id = t.c"};

} // namespace

// A batch is first stored as all new; only when one of its client ids is
// found stored (a sender's retry, mostly) are the stored ones looked up and
// the rest stored again.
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

  // Per unique message: its outcome and the recipient it was stored with.
  std::vector<std::pair<store_outcome, std::string>> results(unique.size());
  std::vector<bool> known(unique.size());
  for (int attempt = 1;;) {
    // What is not known to be stored yet, numbered within its conversation
    // from the end: the last of a conversation's messages takes its new
    // last id, the one before it that minus one, and so on.
    std::vector<std::size_t> fresh;
    std::map<conversation_key, std::int64_t> count;
    for (std::size_t k = 0; k < unique.size(); ++k)
      if (!known[k]) {
        fresh.push_back(k);
        ++count[conversation_key::of(messages[unique[k]].sender, messages[unique[k]].recipient)];
      }
    if (fresh.empty())
      break;
    std::vector<std::string> lows, highs, message_lows, message_highs, senders, client_ids, recipients,
        bodies;
    std::vector<std::int64_t> counts, offsets, times;
    for (const auto& [key, n] : count) {
      lows.push_back(key.low);
      highs.push_back(key.high);
      counts.push_back(n);
    }
    std::map<conversation_key, std::int64_t> left = count;
    for (const auto k : fresh) {
      const auto& message = messages[unique[k]];
      auto key = conversation_key::of(message.sender, message.recipient);
      offsets.push_back(1 - left[key]--);
      message_lows.push_back(std::move(key.low));
      message_highs.push_back(std::move(key.high));
      senders.push_back(message.sender);
      client_ids.push_back(message.client_id);
      recipients.push_back(message.recipient);
      times.push_back(message.time);
      bodies.push_back(message.text);
    }
    try {
      auto db = acquire();
      const auto moved =
          db->exec(store_statement,
                   {text_array(lows), text_array(highs), number_array(counts), text_array(message_lows),
                    text_array(message_highs), number_array(offsets), text_array(senders),
                    text_array(client_ids), text_array(recipients), number_array(times), text_array(bodies)});
      std::map<conversation_key, std::int64_t> last_id;
      for (int row = 0; row < moved.rows(); ++row)
        last_id[{moved.text(row, 0), moved.text(row, 1)}] = moved.number(row, 2);
      if (last_id.size() != count.size())
        throw storage_error("PostgreSQL did not move every conversation of the batch on");
      for (std::size_t j = 0; j < fresh.size(); ++j) {
        const auto& message = messages[unique[fresh[j]]];
        const std::int64_t id = last_id.at({message_lows[j], message_highs[j]}) + offsets[j];
        store_outcome outcome{{id, message.sender, message.time, message.text}, true};
        outcome.previous = id - 1;
        results[fresh[j]] = {std::move(outcome), message.recipient};
      }
      break;
    } catch (const postgres_retry&) {
      if (attempt++ == max_attempts)
        throw;
    } catch (const postgres_unique_violation&) {
      // One of the client ids was stored already: by an earlier try of the
      // same sender, or meanwhile by another instance, maybe in another
      // conversation. Those are answered with what was stored; each round
      // finds at least one, so the rounds end.
      if (!take_stored(messages, unique, fresh, known, results))
        throw;
    }
  }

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

bool postgres_storage::take_stored(std::span<const new_message> messages,
                                   const std::vector<std::size_t>& unique,
                                   const std::vector<std::size_t>& fresh, std::vector<bool>& known,
                                   std::vector<std::pair<store_outcome, std::string>>& results) {
  std::vector<std::string> senders, client_ids;
  for (const auto k : fresh) {
    senders.push_back(messages[unique[k]].sender);
    client_ids.push_back(messages[unique[k]].client_id);
  }
  auto db = acquire();
  const auto stored = db->exec(lookup_statement, {text_array(senders), text_array(client_ids)});
  for (int row = 0; row < stored.rows(); ++row) {
    const auto k = fresh[static_cast<std::size_t>(stored.number(row, 0) - 1)];
    store_outcome outcome{
        {stored.number(row, 1), stored.text(row, 2), stored.number(row, 3), stored.text(row, 4)}, false};
    outcome.conflicting = conflicts(messages[unique[k]], outcome.message.text, stored.text(row, 5));
    results[k] = {std::move(outcome), stored.text(row, 5)};
    known[k] = true;
  }
  return stored.rows() > 0;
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
