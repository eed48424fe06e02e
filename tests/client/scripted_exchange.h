#pragma once

#include "client/folder_exchange.h"
#include "tests/exchange/temp_folder.h"

#include <filesystem>
#include <functional>
#include <map>
#include <string_view>

// The exchange of a test: the real files of a fresh exchange folder, with
// companions that are functions of the test, run to their end within run().
// Its writes can be made to fail, as on a full disk.
class scripted_exchange : public client::companion_exchange {
public:
  scripted_exchange();

  exchange::exchange_folder folder() const { return dir_.folder(); }

  // What a companion does each time it is started; by default nothing.
  void on_run(exchange::companion program, std::function<void()> script);
  // How many times a companion was started.
  int starts(exchange::companion program) const;
  // From now on every write fails, writing nothing.
  void fail_writes() { failing_ = true; }

  // Writes an answer file whole, as a companion does: `line` in the code
  // page, then CRLF.
  static void answer(const std::filesystem::path& file, std::string_view line);

  bool write(const exchange::login_request& request) override;
  bool write(const exchange::page_request& request) override;
  bool write(const exchange::send_request& request) override;
  bool blank_password() override;
  void run(exchange::companion program) override;
  void await(client::answer which) override;
  std::optional<std::string> fresh(client::answer which) override;
  std::optional<std::string> send_receipt() override;

private:
  temp_exchange dir_;
  client::folder_exchange files_;
  bool failing_ = false;
  std::map<exchange::companion, std::function<void()>> scripts_;
  std::map<exchange::companion, int> starts_;
};
