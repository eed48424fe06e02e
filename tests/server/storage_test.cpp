// The behaviour every storage back end must share, run against each of them.

#include "server/storage/sqlite_storage.h"
#include "tests/server/test_server.h"

#ifdef MEK_TEST_POSTGRES
#include "server/storage/postgres_storage.h"
#include "tests/support/cluster.h"
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A fresh, empty database that a test may open as often as it needs, as
// separate service instances would.
class database {
public:
  virtual ~database() = default;
  // Each call returns a new storage object on the same database, so a test can act as several
  // service instances at once.
  virtual std::unique_ptr<mek::storage> open() = 0;
};

class sqlite_database : public database {
public:
  std::unique_ptr<mek::storage> open() override {
    // Every call opens the same file. The folder lives as long as this object, so the file
    // survives between opens.
    return std::make_unique<mek::sqlite_storage>(folder_.path() / "mek.sqlite");
  }

private:
  temp_folder folder_;
};

#ifdef MEK_TEST_POSTGRES
class postgres_database : public database {
public:
  std::unique_ptr<mek::storage> open() override { return std::make_unique<mek::postgres_storage>(url_); }

private:
  // Each object asks the shared cluster for a new database when it is constructed, so tests never
  // see each other's data.
  std::string url_ = mek::test::shared_postgres().new_database();
};
#endif

// The name becomes the test-name suffix and what PrintTo prints, and make builds a fresh database
// for each test.
struct back_end {
  std::string name;
  std::function<std::unique_ptr<database>()> make;
};

// Names the back end in test names instead of dumping its bytes.
void PrintTo(const back_end& back_end, std::ostream* out) {
  *out << back_end.name;
}

// Accounts whose byte order differs from their numeric order, so that a
// conversation's two ends are put in order the way the code does it.
const std::string nine = "9";
const std::string ten = "10";
const std::string other = "12345";

// Client ids and token digests at their real lengths: a CHAR column pads
// shorter ones.
std::string client_id(int n) {
  // Left-pads with zeros to 32 characters: 7 becomes 31 zeros followed by "7".
  const std::string digits = std::to_string(n);
  return std::string(32 - digits.size(), '0') + digits;
}

std::string digest(char c) {
  return std::string(64, c);
}

mek::new_message message(const std::string& from, const std::string& to, int id, std::string text = "") {
  // The default text and the time both come from id, e.g. id 1 gives "message 1" and time
  // 1'700'000'001. Equal ids therefore mean equal client ids.
  if (text.empty())
    text = "message " + std::to_string(id);
  return {from, client_id(id), to, text, 1'700'000'000 + id};
}

std::vector<std::int64_t> ids_of(const std::vector<mek::message_record>& messages) {
  std::vector<std::int64_t> ids;
  for (const auto& m : messages)
    ids.push_back(m.id);
  return ids;
}

// Runs `work` on `count` threads at once and rethrows the first failure.
void run_together(int count, const std::function<void(int)>& work) {
  // Each thread writes only its own slot, so no lock is needed. All threads are joined before
  // anything is rethrown, so none outlives the references it captured. The failure rethrown is the
  // lowest thread index, not the earliest in time.
  std::vector<std::exception_ptr> failures(count);
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i)
    threads.emplace_back([&, i] {
      try {
        work(i);
      } catch (...) {
        failures[i] = std::current_exception();
      }
    });
  for (auto& thread : threads)
    thread.join();
  for (const auto& failure : failures)
    if (failure)
      std::rethrow_exception(failure);
}

class StorageTest : public testing::TestWithParam<back_end> {
protected:
  // Each test gets its own empty database, and store_ is one instance on it. Tests that need more
  // instances call database_->open() again.
  void SetUp() override {
    database_ = GetParam().make();
    store_ = database_->open();
  }

  mek::storage& store() { return *store_; }

  void add_people() {
    // Each hash is "hash of " followed by the number, which later tests compare against.
    for (const auto& account : {nine, ten, other})
      ASSERT_TRUE(store().add_account(account, "hash of " + account));
  }

  std::unique_ptr<database> database_;
  std::unique_ptr<mek::storage> store_;
};

TEST_P(StorageTest, AnAccountIsAddedOnce) {
  EXPECT_TRUE(store().add_account(nine, "first"));
  // A second add of the same number returns false and leaves the first hash in place.
  EXPECT_FALSE(store().add_account(nine, "second"));
  EXPECT_EQ(store().password_hash(nine), "first");
  EXPECT_TRUE(store().account_exists(nine));
  EXPECT_FALSE(store().account_exists(ten));
  ASSERT_EQ(store().list_accounts().size(), 1u);
  EXPECT_EQ(store().list_accounts().front().number, nine);
}

TEST_P(StorageTest, AddAccountsAddsAllOrNone) {
  ASSERT_TRUE(store().add_account("100", "hash"));
  // "100" already exists, and "205" appears twice in one batch. Either clash must be reported as
  // that number and keep the whole batch out.
  const struct {
    std::vector<std::string> numbers;
    std::optional<std::string> clash;
  } cases[] = {
      {{"201", "202"}, std::nullopt},
      {{"203", "100", "204"}, "100"},
      {{"205", "205"}, "205"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.numbers.front());
    std::vector<mek::new_account> accounts;
    for (const auto& number : c.numbers)
      accounts.push_back({number, "hash of " + number});
    EXPECT_EQ(store().add_accounts(accounts), c.clash);
    for (const auto& number : c.numbers)
      EXPECT_EQ(store().account_exists(number), number == "100" || !c.clash) << number;
  }
}

TEST_P(StorageTest, ADisabledAccountHasNoPasswordSessionDeviceOrPage) {
  add_people();
  store().add_session(digest('s'), nine, 2000);
  store().keep_device(digest('d'), nine, 2000);
  store().add_page(digest('p'), {nine, ten, 2000}, 2000);
  ASSERT_TRUE(store().set_disabled(nine, true));
  // Disabling an unknown number returns false.
  EXPECT_FALSE(store().set_disabled("404", true));
  const auto disabled = [&] {
    std::vector<std::string> numbers;
    for (const auto& account : store().list_accounts())
      if (account.disabled)
        numbers.push_back(account.number);
    return numbers;
  };
  EXPECT_EQ(disabled(), std::vector<std::string>{nine});
  EXPECT_FALSE(store().password_hash(nine));
  EXPECT_FALSE(store().session(digest('s'), 1000));
  EXPECT_FALSE(store().device(digest('d'), 1000));
  EXPECT_FALSE(store().page(digest('p'), 1000));
  // Disabling hides the account's password and tokens without deleting them. Enabling it again
  // below brings them all back.
  EXPECT_TRUE(store().account_exists(nine));

  ASSERT_TRUE(store().set_disabled(nine, false));
  EXPECT_EQ(store().password_hash(nine), "hash of " + nine);
  EXPECT_TRUE(store().session(digest('s'), 1000));
  EXPECT_TRUE(store().device(digest('d'), 1000));
  EXPECT_TRUE(store().page(digest('p'), 1000));
  EXPECT_TRUE(disabled().empty());
}

TEST_P(StorageTest, ANewPasswordEndsTheAccountsSessionsDevicesAndPages) {
  add_people();
  store().add_session(digest('a'), nine, 2000);
  store().add_session(digest('b'), ten, 2000);
  store().keep_device(digest('c'), nine, 2000);
  store().keep_device(digest('d'), ten, 2000);
  // Page records are owner, peer and expiry. Page p is owned by nine and q by ten.
  store().add_page(digest('p'), {nine, ten, 2000}, 2000);
  store().add_page(digest('q'), {ten, nine, 2000}, 2000);
  ASSERT_TRUE(store().set_password_hash(nine, "new"));
  EXPECT_FALSE(store().set_password_hash("404", "new"));
  EXPECT_EQ(store().password_hash(nine), "new");
  EXPECT_FALSE(store().session(digest('a'), 1000));
  EXPECT_TRUE(store().session(digest('b'), 1000));
  EXPECT_FALSE(store().device(digest('c'), 1000));
  EXPECT_TRUE(store().device(digest('d'), 1000));
  EXPECT_FALSE(store().page(digest('p'), 1000)) << "the owner's pages end with the old password";
  EXPECT_TRUE(store().page(digest('q'), 1000)) << "the peer's page is the peer's";
}

TEST_P(StorageTest, SessionsDevicesPagesAndAttemptCountsExpire) {
  add_people();
  store().add_session(digest('s'), nine, 1000);
  store().add_session(digest('t'), nine, 3000);
  store().keep_device(digest('d'), nine, 1000);
  store().keep_device(digest('e'), nine, 1000);
  // Keeping the same device again for the same account extends its expiry to 3000.
  store().keep_device(digest('e'), nine, 3000); // kept longer
  store().keep_device(digest('e'), ten, 5000);  // not taken over by another account
  store().add_page(digest('p'), {nine, ten, 1000}, 1000);
  store().add_page(digest('q'), {ten, nine, 3000}, 3000);
  const std::vector<std::string> keys{"old", "new"};
  // Judging by the fields read back later, each count is failures, since, blocked_until and
  // expires. What the callback writes into the span is stored under the key at the same position.
  store().update_attempts(keys, [](std::span<mek::attempt_count> counts) {
    counts[0] = {1, 900, 0, 1000};
    counts[1] = {2, 900, 0, 3000};
  });

  const auto session = store().session(digest('s'), 999);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->account, nine);
  EXPECT_EQ(session->expires, 1000);
  // Expiry is exclusive: a token valid until 1000 answers at 999 but not at 1000.
  EXPECT_FALSE(store().session(digest('s'), 1000));
  EXPECT_TRUE(store().device(digest('d'), 999));
  EXPECT_FALSE(store().device(digest('d'), 1000));
  const auto device = store().device(digest('e'), 2000);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->account, nine);
  EXPECT_EQ(device->expires, 3000);
  const auto page = store().page(digest('p'), 999);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->owner, nine);
  EXPECT_EQ(page->peer, ten);
  EXPECT_EQ(page->expires, 1000);
  EXPECT_FALSE(store().page(digest('p'), 1000));

  // Queried at 500, before any expiry, missing rows must have been deleted by remove_expired(2000)
  // rather than just filtered by time. The "old" count expired at 1000 reads back as zeros, while
  // "new" keeps failures 2 and expiry 3000.
  store().remove_expired(2000);
  // Asked as of before their expiry, only what was forgotten is missing.
  EXPECT_FALSE(store().session(digest('s'), 500));
  EXPECT_FALSE(store().page(digest('p'), 500));
  EXPECT_TRUE(store().session(digest('t'), 500));
  EXPECT_FALSE(store().device(digest('d'), 500));
  EXPECT_TRUE(store().device(digest('e'), 500));
  EXPECT_TRUE(store().page(digest('q'), 500));
  std::vector<mek::attempt_count> read(2);
  store().update_attempts(
      keys, [&](std::span<mek::attempt_count> counts) { read.assign(counts.begin(), counts.end()); });
  EXPECT_EQ(read[0].failures, 0);
  EXPECT_EQ(read[0].expires, 0);
  EXPECT_EQ(read[1].failures, 2);
  EXPECT_EQ(read[1].expires, 3000);
}

TEST_P(StorageTest, IdsNumberEachConversationFromOneWithoutGaps) {
  add_people();
  // Each message with the id it must get.
  const std::vector<std::vector<std::pair<mek::new_message, std::int64_t>>> batches{
      {{message(nine, ten, 1), 1}, {message(ten, nine, 2), 2}, {message(nine, other, 3), 1}},
      {{message(other, nine, 4), 2}, {message(nine, nine, 5), 1}, {message(ten, nine, 6), 3}},
      {{message(ten, ten, 7), 1}, {message(nine, nine, 8), 2}},
  };
  for (const auto& batch : batches) {
    std::vector<mek::new_message> messages;
    for (const auto& [m, id] : batch)
      messages.push_back(m);
    const auto outcomes = store().store_messages(messages);
    ASSERT_EQ(outcomes.size(), messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
      SCOPED_TRACE(messages[i].text);
      const std::int64_t id = batch[i].second;
      EXPECT_TRUE(outcomes[i].created);
      EXPECT_FALSE(outcomes[i].conflicting);
      EXPECT_EQ(outcomes[i].message.id, id);
      // previous is the conversation's id before this one, 0 for its first message.
      EXPECT_EQ(outcomes[i].previous, id - 1);
      EXPECT_EQ(outcomes[i].message.sender, messages[i].sender);
      EXPECT_EQ(outcomes[i].message.text, messages[i].text);
      EXPECT_EQ(outcomes[i].message.time, messages[i].time);
    }
  }
  EXPECT_EQ(ids_of(store().latest_messages(nine, ten, 10)), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(ids_of(store().latest_messages(other, nine, 10)), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(ids_of(store().latest_messages(nine, nine, 10)), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(ids_of(store().latest_messages(ten, ten, 10)), (std::vector<std::int64_t>{1}));
  // ten and other never wrote to each other, so their conversation is empty.
  EXPECT_TRUE(store().latest_messages(ten, other, 10).empty());
}

TEST_P(StorageTest, AClientIdIsStoredOncePerSender) {
  add_people();
  ASSERT_TRUE(store().store_messages(std::vector{message(nine, ten, 1, "hello")}).front().created);
  const struct {
    const char* what;
    mek::new_message message;
    bool created;
    bool conflicting;
  } cases[] = {
      {"the same again", message(nine, ten, 1, "hello"), false, false},
      {"another text", message(nine, ten, 1, "changed"), false, true},
      {"another recipient", message(nine, other, 1, "hello"), false, true},
      {"another sender", message(ten, nine, 1, "hello"), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto outcome = store().store_messages(std::vector{c.message}).front();
    EXPECT_EQ(outcome.created, c.created);
    EXPECT_EQ(outcome.conflicting, c.conflicting);
    if (!c.created) {
      EXPECT_EQ(outcome.message.id, 1);
      EXPECT_EQ(outcome.message.text, "hello");
    }
  }

  // Within one batch: the repeat returns the message stored just before it.
  const auto outcomes = store().store_messages(std::vector{message(nine, ten, 7), message(nine, ten, 7)});
  EXPECT_TRUE(outcomes[0].created);
  EXPECT_FALSE(outcomes[1].created);
  EXPECT_FALSE(outcomes[1].conflicting);
  EXPECT_EQ(outcomes[1].message.id, outcomes[0].message.id);
  // ten/nine now holds 1 ("hello"), 2 (the other sender's copy) and 3 (message 7 stored once). The
  // refused "another recipient" case left nine/other empty.
  EXPECT_EQ(ids_of(store().latest_messages(ten, nine, 10)), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_TRUE(store().latest_messages(nine, other, 10).empty());

  // A stored id among new ones: the new ones still take the next ids.
  const auto mixed = store().store_messages(std::vector{message(nine, ten, 8), message(nine, ten, 1, "hello"),
                                                        message(ten, nine, 9), message(nine, other, 10)});
  EXPECT_EQ(mixed[0].message.id, 4);
  EXPECT_FALSE(mixed[1].created);
  EXPECT_EQ(mixed[1].message.id, 1);
  EXPECT_EQ(mixed[2].message.id, 5);
  EXPECT_EQ(mixed[3].message.id, 1);
  EXPECT_EQ(ids_of(store().latest_messages(ten, nine, 10)), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
}

// Instances that receive the same messages (a sender retrying through
// another instance) store each once, and the others learn its id.
TEST_P(StorageTest, InstancesStoringTheSameClientIdsStoreEachOnce) {
  add_people();
  constexpr int instances = 3;
  constexpr int batches = 40;
  constexpr int batch_size = 4;
  std::vector<std::vector<mek::store_outcome>> outcomes(instances);
  run_together(instances, [&](int instance) {
    const auto store = database_->open();
    for (int batch = 0; batch < batches; ++batch) {
      // Overlapping batches: each instance starts one message further on.
      std::vector<mek::new_message> messages;
      for (int i = 0; i < batch_size; ++i) {
        // n = batch * 4 + (i + instance) % 4, so every instance stores the same four numbers
        // rotated: batch 0 of instance 1 stores 1, 2, 3 and 0. Odd n go to ten and even n to
        // other.
        const int n = batch * batch_size + (i + instance) % batch_size;
        messages.push_back(message(nine, n % 2 ? ten : other, n));
      }
      for (auto& outcome : store->store_messages(messages))
        outcomes[instance].push_back(std::move(outcome));
    }
  });
  // Each text must map to one id across all instances and be reported as created by exactly one of
  // them.
  std::map<std::string, std::set<std::int64_t>> ids; // by text
  std::map<std::string, int> created;
  for (const auto& of_instance : outcomes)
    for (const auto& outcome : of_instance) {
      EXPECT_FALSE(outcome.conflicting);
      ids[outcome.message.text].insert(outcome.message.id);
      created[outcome.message.text] += outcome.created ? 1 : 0;
    }
  ASSERT_EQ(ids.size(), std::size_t{batches * batch_size});
  for (const auto& [text, its_ids] : ids) {
    EXPECT_EQ(its_ids.size(), 1u) << text;
    EXPECT_EQ(created[text], 1) << text;
  }
  for (const auto& to : {ten, other}) {
    const auto stored = store().messages_after(nine, to, 0, 1000);
    // Each of the two conversations gets half of the 160 messages, numbered 1 to 80 with no gap.
    ASSERT_EQ(stored.size(), std::size_t{batches * batch_size / 2}) << to;
    for (std::size_t i = 0; i < stored.size(); ++i)
      EXPECT_EQ(stored[i].id, static_cast<std::int64_t>(i + 1)) << to;
  }
}

TEST_P(StorageTest, SlicesOfAConversationReadTheSameFromEitherSide) {
  add_people();
  std::vector<mek::new_message> messages;
  for (int i = 1; i <= 5; ++i) {
    // Odd i are sent by nine and even i by ten, so the five messages alternate between the two
    // ends.
    messages.push_back(message(i % 2 ? nine : ten, i % 2 ? ten : nine, i));
    // Another conversation in between must not show through.
    messages.push_back(message(nine, other, 100 + i));
  }
  store().store_messages(messages);

  using ids = std::vector<std::int64_t>;
  const struct {
    const char* call;
    std::int64_t bound;
    std::size_t limit;
    ids expected;
  } cases[] = {
      {"after", 0, 10, {1, 2, 3, 4, 5}},
      {"after", 2, 2, {3, 4}},
      {"after", 5, 10, {}},
      {"before", 4, 2, {2, 3}},
      {"before", 1, 10, {}},
      {"before", 100, 10, {1, 2, 3, 4, 5}},
      {"latest", 0, 2, {4, 5}},
      {"latest", 0, 10, {1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases)
    for (const auto& [a, b] : {std::pair{nine, ten}, std::pair{ten, nine}}) {
      SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.bound) + " from " + a);
      const auto read = std::string(c.call) == "after"    ? store().messages_after(a, b, c.bound, c.limit)
                        : std::string(c.call) == "before" ? store().messages_before(a, b, c.bound, c.limit)
                                                          : store().latest_messages(a, b, c.limit);
      EXPECT_EQ(ids_of(read), c.expected);
    }
  const auto first = store().messages_after(ten, nine, 0, 1);
  ASSERT_EQ(first.size(), 1u);
  // From ten's side the first message still carries its real sender, nine, and its own time.
  EXPECT_EQ(first[0].sender, nine);
  EXPECT_EQ(first[0].text, "message 1");
  EXPECT_EQ(first[0].time, 1'700'000'001);
}

TEST_P(StorageTest, AttemptCountsReadBackAsWritten) {
  // Keys are opaque strings. An unknown key starts at zero failures.
  const std::vector<std::string> keys{"account:9", "address:127.0.0.1"};
  store().update_attempts(keys, [](std::span<mek::attempt_count> counts) {
    for (const auto& count : counts)
      EXPECT_EQ(count.failures, 0);
    counts[0] = {3, 100, 160, 400};
    counts[1] = {5, 110, 0, 410};
  });
  const std::vector<std::string> again{"address:127.0.0.1", "never seen", "account:9"};
  std::vector<mek::attempt_count> read;
  store().update_attempts(
      again, [&](std::span<mek::attempt_count> counts) { read.assign(counts.begin(), counts.end()); });
  // Counts come back in the order the keys are passed, not the order they were written. "never
  // seen" reads as zero with expiry 0.
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0].failures, 5);
  EXPECT_EQ(read[0].since, 110);
  EXPECT_EQ(read[0].blocked_until, 0);
  EXPECT_EQ(read[0].expires, 410);
  EXPECT_EQ(read[1].failures, 0);
  EXPECT_EQ(read[1].expires, 0);
  EXPECT_EQ(read[2].failures, 3);
  EXPECT_EQ(read[2].since, 100);
  EXPECT_EQ(read[2].blocked_until, 160);
  EXPECT_EQ(read[2].expires, 400);
}

// Writers with a storage object each, as separate service instances have,
// store into the same few conversations while a reader follows them the way
// an event stream does: from the last id it has seen.
TEST_P(StorageTest, ConcurrentWritersNeverLetAReaderSkipAnId) {
  add_people();
  const std::vector<std::pair<std::string, std::string>> conversations{
      {nine, ten}, {ten, other}, {nine, nine}};
  constexpr int writers = 4;
  constexpr int batches = 30;
  // Three conversations, and each batch puts one message in each of them, so each conversation
  // gets 4 × 30 = 120.
  const int batch_size = static_cast<int>(conversations.size());
  // Each batch stores one message in every conversation.
  constexpr int per_conversation = writers * batches;

  std::atomic<bool> writing{true};
  std::vector<std::string> skips;
  std::map<std::string, std::vector<std::string>> seen; // texts per conversation, in id order
  // The reader has its own storage object. It polls each conversation from the last id it has
  // seen, 50 at a time, and records any id that is not exactly one more than the last.
  std::thread reader([&, store = database_->open()] {
    std::vector<std::int64_t> last(conversations.size(), 0);
    // The deadline only keeps a broken build from hanging.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      // writing is read before the pass. If the writers had already finished and this pass found
      // nothing, every message has been read. If it made progress, the limit of 50 may have left
      // more, so it polls again.
      const bool writers_done = !writing;
      bool progressed = false;
      for (std::size_t c = 0; c < conversations.size(); ++c) {
        const auto& [a, b] = conversations[c];
        for (const auto& m : store->messages_after(a, b, last[c], 50)) {
          if (m.id != last[c] + 1)
            skips.push_back(a + "/" + b + ": " + std::to_string(m.id) + " after " + std::to_string(last[c]));
          last[c] = m.id;
          seen[a + "/" + b].push_back(m.text);
          progressed = true;
        }
      }
      if (writers_done && !progressed)
        break;
    }
  });

  run_together(writers, [&](int writer) {
    const auto store = database_->open();
    for (int batch = 0; batch < batches; ++batch) {
      std::vector<mek::new_message> messages;
      for (int i = 0; i < batch_size; ++i) {
        // The starting conversation rotates by batch and writer, so the writers hit the
        // conversations in different orders. n = (writer * 30 + batch) * 3 + i runs from 0 to 359,
        // unique across writers. Odd n are sent from a to b, even n from b to a.
        const auto& [a, b] = conversations[(batch + i + writer) % conversations.size()];
        const int n = (writer * batches + batch) * batch_size + i;
        messages.push_back(n % 2 ? message(a, b, n) : message(b, a, n));
      }
      for (const auto& outcome : store->store_messages(messages))
        ASSERT_TRUE(outcome.created);
    }
  });
  // Set only after every writer has joined, so the reader's last empty pass comes after the final
  // write.
  writing = false;
  reader.join();

  // gtest builds the streamed message only when the check fails, so front() is reached only when
  // skips is not empty.
  EXPECT_TRUE(skips.empty()) << skips.front();
  std::set<std::string> texts;
  for (std::size_t c = 0; c < conversations.size(); ++c) {
    const auto& [a, b] = conversations[c];
    const auto all = store().messages_after(a, b, 0, 1000);
    ASSERT_EQ(all.size(), std::size_t{per_conversation}) << a << "/" << b;
    for (std::size_t i = 0; i < all.size(); ++i)
      EXPECT_EQ(all[i].id, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(seen[a + "/" + b].size(), all.size());
    for (const auto& m : all)
      texts.insert(m.text);
  }
  // 4 × 30 × 3 = 360 distinct texts, each read back once.
  EXPECT_EQ(texts.size(), static_cast<std::size_t>(writers * batches * batch_size));
}

TEST_P(StorageTest, AttemptCountsFromSeveralInstancesAddUp) {
  constexpr int instances = 4;
  constexpr int failures_each = 20;
  const std::vector<std::string> keys{"account:9"};
  // Every increment is a read-modify-write through update_attempts on the same key. The total of 4
  // × 20 = 80 holds only if no concurrent update is lost.
  run_together(instances, [&](int) {
    const auto store = database_->open();
    for (int i = 0; i < failures_each; ++i)
      store->update_attempts(keys, [](std::span<mek::attempt_count> counts) { ++counts[0].failures; });
  });
  std::int64_t failures = -1;
  store().update_attempts(keys, [&](std::span<mek::attempt_count> counts) { failures = counts[0].failures; });
  EXPECT_EQ(failures, instances * failures_each);
}

#ifdef MEK_TEST_POSTGRES
// A notification holds under 8000 bytes: a batch over more conversations
// than one can name is told in several, and every conversation is heard.
TEST(PostgresFeed, ABatchOverManyConversationsIsHeardWhole) {
  mek::postgres_storage store(mek::test::shared_postgres().new_database());
  // Account numbers at their longest make the longest lines.
  constexpr int peers = 300;
  // Twenty-digit numbers make the longest conversation names, which pushes the batch past what one
  // notification can carry.
  const std::string sender(20, '9');
  std::vector<mek::new_account> accounts{{sender, "hash"}};
  std::vector<mek::new_message> messages;
  for (int i = 0; i < peers; ++i) {
    // 10^19 + i stays twenty digits for each of the 300 peers and fits in an unsigned long long.
    const std::string peer = std::to_string(10'000'000'000'000'000'000ULL + static_cast<unsigned>(i));
    accounts.push_back({peer, "hash"});
    messages.push_back(message(sender, peer, i));
  }
  ASSERT_FALSE(store.add_accounts(accounts));

  std::mutex mutex;
  std::condition_variable heard_all;
  std::map<std::string, std::int64_t> heard; // last id by conversation
  // The callback records the last id heard for each conversation and signals once 300 distinct
  // conversations have been heard. The second callback does nothing. feed stays in scope until the
  // test ends.
  const auto feed = store.listen(
      [&](const std::string& a, const std::string& b, std::int64_t id) {
        std::lock_guard lock(mutex);
        heard[a + "/" + b] = id;
        if (heard.size() == std::size_t{peers})
          heard_all.notify_one();
      },
      [] {});
  for (const auto& outcome : store.store_messages(messages))
    ASSERT_TRUE(outcome.created);
  // The wait uses a predicate, so notifications that arrived before the lock was taken are not
  // missed.
  std::unique_lock lock(mutex);
  // The deadline only keeps a broken build from hanging.
  heard_all.wait_for(lock, 60s, [&] { return heard.size() == std::size_t{peers}; });
  ASSERT_EQ(heard.size(), std::size_t{peers});
  for (const auto& [conversation, id] : heard)
    EXPECT_EQ(id, 1) << conversation;
}
#endif

std::vector<back_end> back_ends() {
  // SQLite is always included. PostgreSQL is added only when MEK_TEST_POSTGRES is defined.
  std::vector<back_end> all{{"SQLite", [] { return std::make_unique<sqlite_database>(); }}};
#ifdef MEK_TEST_POSTGRES
  all.push_back({"PostgreSQL", [] { return std::make_unique<postgres_database>(); }});
#endif
  return all;
}

INSTANTIATE_TEST_SUITE_P(BackEnd, StorageTest, testing::ValuesIn(back_ends()),
                         [](const testing::TestParamInfo<back_end>& info) { return info.param.name; });

} // namespace
