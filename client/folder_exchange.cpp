/*
 * Carries out the companion exchange on a real exchange folder by passing each call to the
 * exchange library. It keeps one answer_watch per kind of answer, so await and fresh on the login
 * answer never disturb the page answer's watch.
 */
#include "client/folder_exchange.h"

namespace client {

folder_exchange::folder_exchange(exchange::exchange_folder folder) : folder_(std::move(folder)) {}

bool folder_exchange::write(const exchange::login_request& request) {
  return exchange::write_request(folder_, request);
}

bool folder_exchange::write(const exchange::page_request& request) {
  return exchange::write_request(folder_, request);
}

bool folder_exchange::write(const exchange::send_request& request) {
  return exchange::write_request(folder_, request);
}

bool folder_exchange::blank_password() {
  return exchange::blank_password(folder_);
}

void folder_exchange::run(exchange::companion program) {
  exchange::run_companion(folder_, program);
}

void folder_exchange::await(answer which) {
  // The watch starts on the file that matches the answer: login for login, the page answer file
  // for anything else.
  watch(which).start(which == answer::login ? folder_.login_answer() : folder_.page_answer());
}

std::optional<std::string> folder_exchange::fresh(answer which) {
  return watch(which).fresh();
}

std::optional<std::string> folder_exchange::send_receipt() {
  return exchange::read_first_line(folder_.send_receipt());
}

// The same member is returned on every call, so fresh sees the state that await left.
exchange::answer_watch& folder_exchange::watch(answer which) {
  return which == answer::login ? login_answer_ : page_answer_;
}

} // namespace client
