/*
 * Declares the exchange that works on an exchange folder's files. It holds the folder by value and
 * two answer watches that persist between calls, so that the state an await sets up is what later
 * fresh calls on the same answer read.
 */
#pragma once

#include "client/companion_exchange.h"
#include "exchange/answer_file.h"
#include "exchange/exchange_folder.h"

namespace client {

// The real exchange: the files of an exchange folder and the companions in
// its configurations/.
class folder_exchange : public companion_exchange {
public:
  explicit folder_exchange(exchange::exchange_folder folder);

  bool write(const exchange::login_request& request) override;
  bool write(const exchange::page_request& request) override;
  bool write(const exchange::send_request& request) override;
  bool blank_password() override;
  void run(exchange::companion program) override;
  void await(answer which) override;
  std::optional<std::string> fresh(answer which) override;
  std::optional<std::string> send_receipt() override;

private:
  // The reference stays valid as long as this object.
  exchange::answer_watch& watch(answer which);

  exchange::exchange_folder folder_;
  exchange::answer_watch login_answer_;
  exchange::answer_watch page_answer_;
};

} // namespace client
