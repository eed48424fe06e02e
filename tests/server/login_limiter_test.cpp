/*
 * Drives login_limiter directly against a fresh SQLite store, feeding it attempts with explicit
 * epoch seconds instead of a clock. Each scenario lists the account, address, offset and expected
 * wait of each attempt. The loop calls admit for every attempt and calls succeeded only for
 * attempts that were admitted and carry the right password, so a refused right password never
 * clears or refunds anything. Further tests cover the per-device counters, two limiters sharing
 * one database file under concurrent threads, and a store whose update throws.
 */
#include "server/chat/login_limiter.h"
#include "tests/server/test_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using std::chrono::seconds;

// Base time for every scenario; attempts add their offset to it, so only the gaps between attempts
// matter.
constexpr std::int64_t start_time = 1'700'000'000;

// One sign-in attempt `at` seconds into a scenario. `refused_for` is the wait
// the limiter must answer, 0 when it must let the attempt through.
struct attempt {
  std::int64_t at;
  std::string account; // empty: the name is no account number
  std::string address;
  bool right_password;
  std::int64_t refused_for;
};

// The name goes to SCOPED_TRACE, so a failed expectation reports its scenario along with the
// attempt index.
struct scenario {
  const char* name;
  mek::login_limits limits;
  std::vector<attempt> attempts;
};

// Limits that stay out of the way except where a scenario lowers them.
mek::login_limits loose() {
  // Counts of 1000 are far above anything a scenario sends, so a count only binds where a scenario
  // lowers it; the 1 s first delay and 4 s cap give the small waits traced below.
  return {.free_failures = 1000,
          .first_delay = seconds(1),
          .longest_delay = seconds(4),
          .pair_memory = seconds(100),
          .per_address = 1000,
          .address_window = seconds(60),
          .per_account = 1000,
          .account_window = seconds(60)};
}

// Takes the limits by value, so the callable edits a copy and the base returned by loose() stays
// unchanged; the auto parameter makes this a template that accepts any lambda.
mek::login_limits with(mek::login_limits limits, auto change) {
  change(limits);
  return limits;
}

const std::string owner = "10001";
const std::string other = "10002";
const std::string x = "203.0.113.1";
const std::string y = "198.51.100.2";
const std::string z = "192.0.2.3";
const std::string w = "2001:db8::4";

TEST(LoginLimiter, Scenarios) {
  // With two free failures, the third failure at 0 s is still admitted and then costs 1 s. Each
  // later failure doubles the wait: failures at 1 and 3 s push the next admission to 3 and 7 s,
  // and the failure at 7 s would cost 8 s but is capped at 4 s, giving 11 s.
  const auto delayed = with(loose(), [](auto& l) { l.free_failures = 2; });
  // Address trace: charges at 0, 10 and 20 s fill per_address 3, so the attempt at 30 s waits 30 s
  // until the charge at 0 s leaves the 60 s window. Account trace: per_account 3 over 60 s paces
  // attempts 20 s apart once the budget is spent. Charges at 0, 0 and 5 s fill it, so the attempt
  // at 5 s waits until 20 s and the one at 21 s waits until 40 s. The success at 40 s refunds one
  // charge, so one more attempt passes at 40 s.
  const std::vector<scenario> scenarios = {
      {"free failures, then waits doubling up to the cap; refusals do not count",
       delayed,
       {{0, owner, x, false, 0},
        {0, owner, x, false, 0},
        {0, owner, x, false, 0}, // waits 1 s
        {0, owner, x, false, 1},
        {1, owner, x, false, 0}, // waits 2 s
        {2, owner, x, false, 1},
        {3, owner, x, false, 0}, // waits 4 s
        {6, owner, x, true, 1},  // even the right password waits
        {7, owner, x, false, 0}, // 8 s capped at 4 s
        {10, owner, x, false, 1},
        {11, owner, x, false, 0}}},
      {"a success starts the pair afresh",
       delayed,
       {{0, owner, x, false, 0},
        {0, owner, x, false, 0},
        {0, owner, x, false, 0},
        {1, owner, x, true, 0},
        {1, owner, x, false, 0},
        {1, owner, x, false, 0},
        {1, owner, x, false, 0},
        {1, owner, x, false, 1}}},
      {"a pair is forgotten after a quiet spell",
       delayed,
       {{0, owner, x, false, 0},
        {0, owner, x, false, 0},
        {0, owner, x, false, 0},
        {1, owner, x, false, 0},
        {101, owner, x, false, 0},
        {101, owner, x, false, 0},
        {101, owner, x, false, 0},
        {101, owner, x, false, 1}}},
      {"the address budget spans accounts and names that are no account, until the window ends",
       with(loose(), [](auto& l) { l.per_address = 3; }),
       {{0, "20001", x, false, 0},
        {10, "20002", x, false, 0},
        {20, "", x, false, 0},
        {30, owner, x, true, 30},
        {30, owner, y, true, 0},
        {60, owner, x, true, 0}}},
      {"a success gives its charge on the address back",
       with(loose(), [](auto& l) { l.per_address = 2; }),
       {{0, owner, x, false, 0},
        {0, owner, x, true, 0},
        {0, "20002", x, false, 0},
        {0, "20003", x, false, 60}}},
      {"the account ceiling spans addresses, holds no other account, and once spent paces attempts",
       with(loose(), [](auto& l) { l.per_account = 3; }), // one attempt every 20 s
       {{0, owner, x, false, 0},
        {0, owner, y, false, 0},
        {5, owner, z, false, 0},
        {5, owner, w, true, 15},
        {5, other, w, true, 0},
        {20, owner, w, false, 0},
        {21, owner, w, true, 19},
        {40, owner, w, true, 0},
        {40, owner, x, false, 0}, // the success gave its charge back
        {40, owner, y, false, 20}}},
      {"the owner signs in from a new address while a stranger is delayed",
       with(loose(),
            [](auto& l) {
              l.free_failures = 2;
              // A 60 s first delay keeps the stranger's wait visible: 59 s at 1 s and still 58 s
              // at 2 s. This shows that the owner's success from y leaves the (owner, x) pair's
              // failures in place.
              l.first_delay = seconds(60);
              l.longest_delay = seconds(600);
            }),
       {{0, owner, x, false, 0},
        {0, owner, x, false, 0},
        {0, owner, x, false, 0},
        {1, owner, x, false, 59},
        {1, owner, y, true, 0},
        {2, owner, x, true, 58}}},
      {"the owner signs in from a new address while a stranger's address budget is spent",
       with(loose(), [](auto& l) { l.per_address = 3; }),
       {{0, owner, x, false, 0},
        {0, owner, x, false, 0},
        {0, owner, x, false, 0},
        {0, owner, x, true, 60},
        {0, owner, y, true, 0}}},
  };

  // Each scenario gets its own folder, store and limiter, so no counts carry over from one
  // scenario to the next.
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    temp_folder folder;
    mek::sqlite_storage store(folder.path() / "mek.sqlite");
    mek::login_limiter limiter(store, s.limits);
    for (std::size_t i = 0; i < s.attempts.size(); ++i) {
      const auto& a = s.attempts[i];
      const std::int64_t now = start_time + a.at;
      const auto wait = limiter.admit(a.account, a.address, now);
      // admit returns no value when the attempt may go on and the wait otherwise; value_or turns
      // an admission into 0 for comparison with refused_for.
      EXPECT_EQ(wait.value_or(seconds(0)).count(), a.refused_for) << "attempt " << i;
      // A refused attempt never gets its password checked, so it is never reported as a success,
      // even when the password is right.
      if (!wait && a.right_password)
        limiter.succeeded(a.account, a.address, now);
    }
  }
}

// A device the account signed in on before is counted alone: the account's
// and the address's counts neither stop it nor grow with its failures.
TEST(LoginLimiter, AKnownDeviceIsCountedAlone) {
  temp_folder folder;
  mek::sqlite_storage store(folder.path() / "mek.sqlite");
  // Two charges fill both the account and the address. The two admits from x spend both, so the
  // next two are refused: one from a new address and one for another account.
  mek::login_limiter limiter(store, with(loose(), [](auto& l) {
                               l.free_failures = 2;
                               l.per_account = 2;
                               l.per_address = 2;
                             }));
  const std::string device = std::string(64, 'a');
  EXPECT_FALSE(limiter.admit(owner, x, start_time));
  EXPECT_FALSE(limiter.admit(owner, x, start_time));
  EXPECT_TRUE(limiter.admit(owner, y, start_time)) << "the account is spent";
  EXPECT_TRUE(limiter.admit(other, x, start_time)) << "so is the address";

  // Three device admits pass and the fourth waits 1 s. Without a device_succeeded call, each admit
  // counts as a failure: two are free and the third sets first_delay.
  EXPECT_FALSE(limiter.admit_device(device, start_time));
  EXPECT_FALSE(limiter.admit_device(device, start_time));
  EXPECT_FALSE(limiter.admit_device(device, start_time));
  EXPECT_EQ(limiter.admit_device(device, start_time), seconds(1)) << "past its free failures it waits";
  EXPECT_FALSE(limiter.admit_device(std::string(64, 'b'), start_time)) << "another device is not";
  limiter.device_succeeded(device);
  EXPECT_FALSE(limiter.admit_device(device, start_time)) << "a success starts the device afresh";
  // Still refused because of the account's own spent count; the device admits added nothing to it
  // and did not reset it.
  EXPECT_TRUE(limiter.admit(owner, y, start_time)) << "the device charged the account nothing";
}

// Two service instances sharing one database see each other's counts, and
// parallel attempts through both never get past the budget.
TEST(LoginLimiter, InstancesSharingADatabaseShareTheCounts) {
  temp_folder folder;
  const auto file = folder.path() / "mek.sqlite";
  mek::sqlite_storage first_store(file);
  mek::sqlite_storage second_store(file);
  const auto limits = with(loose(), [](auto& l) { l.per_address = 5; });
  mek::login_limiter first(first_store, limits);
  mek::login_limiter second(second_store, limits);

  // Two charges land on x before the threads start, leaving three of the five. Each of the 24
  // threaded attempts uses its own account number, so only the address budget binds, and exactly
  // three may be admitted across both instances.
  EXPECT_FALSE(first.admit(owner, x, start_time));
  EXPECT_FALSE(second.admit(other, x, start_time));
  std::atomic<int> admitted = 0;
  std::vector<std::thread> guessers;
  for (int i = 0; i < 8; ++i)
    guessers.emplace_back([&, i] {
      auto& limiter = i % 2 ? first : second;
      for (int j = 0; j < 3; ++j)
        if (!limiter.admit(std::to_string(20000 + i * 10 + j), x, start_time))
          ++admitted;
    });
  for (auto& guesser : guessers)
    guesser.join();
  EXPECT_EQ(admitted, 3);
  // All five charges are dated start_time, so both instances answer with the whole 60 s address
  // window.
  EXPECT_EQ(first.admit(owner, x, start_time), seconds(60));
  EXPECT_EQ(second.admit(owner, x, start_time), seconds(60));
}

// Reuses the real store but makes update_attempts throw, so the test can check that admit lets
// storage_unavailable out instead of returning an admission.
class failing_storage : public mek::sqlite_storage {
public:
  using sqlite_storage::sqlite_storage;
  void update_attempts(std::span<const std::string>,
                       const std::function<void(std::span<mek::attempt_count>)>&) override {
    throw mek::storage_unavailable("the database is down");
  }
};

TEST(LoginLimiter, AStorageFailureLetsNoAttemptThrough) {
  temp_folder folder;
  failing_storage store(folder.path() / "mek.sqlite");
  mek::login_limiter limiter(store, loose());
  EXPECT_THROW(limiter.admit(owner, x, start_time), mek::storage_unavailable);
}

} // namespace
