/*
 * Tracks one wait for a companion's answer: start asks the exchange to set the old answer aside
 * and fixes a deadline, and check polls once.
 */
#include "client/answer_wait.h"

namespace client {

answer_wait::answer_wait(companion_exchange& exchange, const clock& clock, answer which)
    : exchange_(exchange), clock_(clock), which_(which) {}

void answer_wait::start() {
  exchange_.await(which_);
  deadline_ = clock_.now() + patience;
}

answer_wait::result answer_wait::check() {
  if (auto line = exchange_.fresh(which_))
    return {outcome::answered, std::move(*line)};
  // Freshness is checked before the deadline, so an answer found late still counts as answered.
  return {clock_.now() >= deadline_ ? outcome::timed_out : outcome::waiting, {}};
}

} // namespace client
