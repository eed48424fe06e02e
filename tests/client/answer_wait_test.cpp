/*
 * Checks that an answer_wait on the page answer, run on a manual clock, does not take an answer
 * already in the file when start() is called, times out at exactly its patience, and takes a line
 * written after a fresh start.
 */
#include "client/answer_wait.h"

#include "tests/client/manual_clock.h"
#include "tests/client/scripted_exchange.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using client::answer_wait;

TEST(answer_wait, takes_a_fresh_answer_and_gives_up_after_its_patience) {
  scripted_exchange exchange;
  manual_clock clock;
  answer_wait wait(exchange, clock, client::answer::page);
  const auto file = exchange.folder().page_answer();

  scripted_exchange::answer(file, "http://127.0.0.1/old");
  wait.start(); // the old answer is set aside
  clock.advance(answer_wait::patience - 1ms);
  EXPECT_EQ(wait.check().state, answer_wait::outcome::waiting);
  // The last millisecond reaches start plus patience itself, so the wait times out at that moment
  // and not after it.
  clock.advance(1ms);
  EXPECT_EQ(wait.check().state, answer_wait::outcome::timed_out);

  wait.start();
  scripted_exchange::answer(file, "http://127.0.0.1/new");
  const auto fresh = wait.check();
  EXPECT_EQ(fresh.state, answer_wait::outcome::answered);
  EXPECT_EQ(fresh.line, "http://127.0.0.1/new");
}
