#pragma once

#include "exchange/companion.h"
#include "exchange/requests.h"

#include <optional>
#include <string>

namespace client {

// The answers a flow waits for: init.exe's login answer and get_url.exe's
// page address.
enum class answer { login, page };

// The exchange folder and the companions, as the client's flows use them.
class companion_exchange {
public:
  virtual ~companion_exchange() = default;

  // Each puts a request's entries into the information file; false when they
  // could not be written.
  virtual bool write(const exchange::login_request& request) = 0;
  virtual bool write(const exchange::page_request& request) = 0;
  virtual bool write(const exchange::send_request& request) = 0;
  virtual bool blank_password() = 0;

  // Starts a companion and returns at once.
  virtual void run(exchange::companion program) = 0;

  // Sets aside the answer left before, so that only one written after this
  // counts as fresh.
  virtual void await(answer which) = 0;
  // The first line of a fresh answer; nothing until one has been written.
  virtual std::optional<std::string> fresh(answer which) = 0;

  // The first line of send.exe's last receipt, fresh or not.
  virtual std::optional<std::string> send_receipt() = 0;
};

} // namespace client
