#pragma once

#include "companions/service_url.h"
#include "exchange/exchange_folder.h"

#include <filesystem>
#include <optional>
#include <string>

namespace companion {

// The signed-in account and its session token, kept in cache/session between
// companion runs, readable by its owner alone. The service's address is kept
// with them, so that a token is never sent to another service.
struct session {
  std::string url; // service_url::text() of the service that issued the token
  std::string account;
  std::string token;
  // The token that marks this device as one the account signed in on, sent
  // with the account's next sign-in so that strangers' guesses cannot hold it
  // up; empty when the service gave none.
  std::string device = {};
};

std::filesystem::path session_file(const exchange::exchange_folder& folder);

// Replaces the session file. Returns false when it could not be written.
bool save_session(const exchange::exchange_folder& folder, const session& s);

// The stored session, when there is a well-formed one.
std::optional<session> load_session(const exchange::exchange_folder& folder);

// The stored session when it was issued by `service`.
std::optional<session> active_session(const exchange::exchange_folder& folder, const service_url& service);

} // namespace companion
