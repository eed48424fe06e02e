/*
 * Adds one account from the command line. It checks the number's form, refuses a number already
 * stored, reads a password from standard input, hashes it and stores the hash. On a terminal the
 * password is read without echo, and its bytes are wiped with sodium_memzero once hashed. Each
 * refusal prints a reason to standard error and returns 1; success prints a line and returns 0.
 */
#include "account_number.h"
#include "commands.h"
#include "open_storage.h"
#include "password.h"

#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>

namespace mek {

namespace {

// Turns off echo on the terminal for as long as it lives.
class hidden_input {
public:
  // When standard input is not a terminal, tcgetattr fails, and the object then neither changes
  // nor restores anything.
  hidden_input() : active_(tcgetattr(STDIN_FILENO, &saved_) == 0) {
    if (!active_)
      return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH discards input that was typed but not yet read before the change takes effect.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  ~hidden_input() {
    if (active_)
      tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }
  hidden_input(const hidden_input&) = delete;
  hidden_input& operator=(const hidden_input&) = delete;

private:
  termios saved_{};
  bool active_;
};

// The first line of standard input, without its line ending; asked for
// without echo when standard input is a terminal.
std::optional<std::string> read_password() {
  std::string password;
  if (isatty(STDIN_FILENO)) {
    std::fputs("Password: ", stderr);
    hidden_input quiet;
    std::getline(std::cin, password);
    std::fputs("\n", stderr);
  } else {
    std::getline(std::cin, password);
  }
  // A read that reached end of file after some characters still counts; only a stream error or a
  // failed empty read gives no password.
  if (std::cin.bad() || (std::cin.fail() && password.empty()))
    return std::nullopt;
  if (!password.empty() && password.back() == '\r')
    password.pop_back();
  return password;
}

} // namespace

int add_account_command(const command_line& line) {
  const std::string& account = line.words.front();
  if (!is_account_number(account)) {
    std::fprintf(stderr, "mek_server: an account number is 1 to 20 digits: \"%s\" is not\n", account.c_str());
    return 1;
  }
  auto store = open_storage(database_location(line));
  if (store->account_exists(account)) {
    std::fprintf(stderr, "mek_server: account %s exists already\n", account.c_str());
    return 1;
  }
  auto password = read_password();
  if (!password || password->empty()) {
    std::fputs("mek_server: the password is empty\n", stderr);
    return 1;
  }
  const std::string hash = hash_password(*password, password_cost::standard());
  sodium_memzero(password->data(), password->size());
  if (!store->add_account(account, hash)) {
    std::fprintf(stderr, "mek_server: account %s exists already\n", account.c_str());
    return 1;
  }
  std::printf("account %s added\n", account.c_str());
  return 0;
}

} // namespace mek
