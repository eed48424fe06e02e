/*
 * Command-line handlers that add accounts singly or from a file, list them, change a password, and
 * disable or enable an account, each opening the database the command line names. Passwords come
 * from the first line of standard input, without echo on a terminal. They are hashed at the
 * standard cost before storing, and the plaintext buffers are wiped after hashing. Each handler
 * prints its outcome and returns 0, or returns 1 after a message on standard error.
 */
#include "common/account_number.h"
#include "server/chat/password.h"
#include "server/cli/commands.h"
#include "server/storage/open_storage.h"

#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace mek {

namespace {

// Turns off echo on the terminal for as long as it lives.
class hidden_input {
public:
  // active_ is false when the terminal settings cannot be read; then nothing is changed or
  // restored. TCSAFLUSH also discards input typed before echo went off.
  hidden_input() : active_(tcgetattr(STDIN_FILENO, &saved_) == 0) {
    if (!active_)
      return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  // Restores the saved settings, so echo returns when the guard's scope ends.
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
    // The guard lives only for the getline. The newline is printed because the user's Enter was
    // not echoed.
    hidden_input quiet;
    std::getline(std::cin, password);
    std::fputs("\n", stderr);
  } else {
    std::getline(std::cin, password);
  }
  // A failed read that got nothing means end of input or an error. A last line without a newline
  // sets eof but not fail, so it is kept.
  if (std::cin.bad() || (std::cin.fail() && password.empty()))
    return std::nullopt;
  if (!password.empty() && password.back() == '\r')
    password.pop_back();
  return password;
}

// The account number of a command's first word, or nothing (and a message)
// when it is not one.
std::optional<std::string> account_word(const command_line& line) {
  // front() requires the command to have at least one word.
  const std::string& account = line.words.front();
  if (is_account_number(account))
    return account;
  std::fprintf(stderr, "mek_server: an account number is 1 to 20 digits: \"%s\" is not\n", account.c_str());
  return std::nullopt;
}

// A password read from standard input and hashed; nothing (and a message)
// when it is empty.
std::optional<std::string> new_password_hash() {
  auto password = read_password();
  if (!password || password->empty()) {
    std::fputs("mek_server: the password is empty\n", stderr);
    return std::nullopt;
  }
  std::string hash = hash_password(*password, password_cost::standard());
  sodium_memzero(password->data(), password->size());
  return hash;
}

// One line of a bulk file: an account number, blanks, then the password,
// which runs to the end of the line. Returns why the line is refused, or
// nothing when it is good.
std::optional<std::string> parse_account_line(std::string line, new_account& out) {
  // Example: "42  secret pass\r" gives number "42" and password "secret pass". Any run of blanks
  // separates the two; blanks inside or after the password are kept.
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
  const auto blank = line.find_first_of(" \t");
  if (blank == std::string::npos)
    return "expected an account number, a blank and a password";
  out.number = line.substr(0, blank);
  // The number is checked before the password's presence, so "abc " reports the bad number rather
  // than an empty password.
  const auto password_start = line.find_first_not_of(" \t", blank);
  if (!is_account_number(out.number))
    return "an account number is 1 to 20 digits: \"" + out.number + "\" is not";
  if (password_start == std::string::npos)
    return "the password is empty";
  // password_hash holds the plaintext for now; hash_passwords later replaces it with the hash.
  out.password_hash = line.substr(password_start);
  return std::nullopt;
}

// Hashes each account's password in place, on every core.
void hash_passwords(std::vector<new_account>& accounts) {
  // Worker w takes accounts w, w+workers, w+2·workers and so on. With 4 workers and 10 accounts,
  // worker 1 hashes 1, 5 and 9. No two workers touch the same element, so no lock is needed.
  const std::size_t workers = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::future<void>> done;
  for (std::size_t w = 0; w < workers; ++w)
    done.push_back(std::async(std::launch::async, [&accounts, w, workers] {
      for (std::size_t i = w; i < accounts.size(); i += workers) {
        auto& secret = accounts[i].password_hash;
        std::string hash = hash_password(secret, password_cost::standard());
        sodium_memzero(secret.data(), secret.size());
        secret = std::move(hash);
      }
    }));
  // get waits for each worker and rethrows any exception it raised, such as hash_password running
  // out of memory.
  for (auto& d : done)
    d.get();
}

} // namespace

int add_account_command(const command_line& line) {
  const auto account = account_word(line);
  if (!account)
    return 1;
  auto store = open_storage(database_location(line));
  // Checked before asking for the password, so a clash is reported without reading input.
  // add_account's false result still reports a clash found when storing.
  if (store->account_exists(*account)) {
    std::fprintf(stderr, "mek_server: account %s exists already\n", account->c_str());
    return 1;
  }
  const auto hash = new_password_hash();
  if (!hash)
    return 1;
  if (!store->add_account(*account, *hash)) {
    std::fprintf(stderr, "mek_server: account %s exists already\n", account->c_str());
    return 1;
  }
  std::printf("account %s added\n", account->c_str());
  return 0;
}

int add_accounts_command(const command_line& line) {
  const std::string& path = line.words.front();
  std::ifstream file(path);
  if (!file) {
    std::fprintf(stderr, "mek_server: cannot read %s\n", path.c_str());
    return 1;
  }
  auto store = open_storage(database_location(line));
  std::vector<new_account> accounts;
  std::set<std::string> numbers;
  std::string text;
  // number counts every line, blank ones included, so messages name the file's own line numbers.
  for (std::size_t number = 1; std::getline(file, text); ++number) {
    if (text.empty() || text == "\r")
      continue;
    new_account account;
    auto refusal = parse_account_line(std::move(text), account);
    // Duplicates within the file are caught before the database check. The first refused line
    // stops the command before any hashing or storing.
    if (!refusal && !numbers.insert(account.number).second)
      refusal = "account " + account.number + " comes twice";
    if (!refusal && store->account_exists(account.number))
      refusal = "account " + account.number + " exists already";
    if (refusal) {
      std::fprintf(stderr, "mek_server: %s, line %zu: %s; no account was added\n", path.c_str(), number,
                   refusal->c_str());
      return 1;
    }
    accounts.push_back(std::move(account));
  }
  // bad means a read error; the eof that ends the loop is normal.
  if (file.bad()) {
    std::fprintf(stderr, "mek_server: cannot read %s\n", path.c_str());
    return 1;
  }
  // Hashing starts only once every line has passed. add_accounts returns a clashing number or
  // nothing, and a clash is reported with the message that no account was added.
  hash_passwords(accounts);
  if (const auto clash = store->add_accounts(accounts)) {
    std::fprintf(stderr, "mek_server: account %s exists already; no account was added\n", clash->c_str());
    return 1;
  }
  std::printf("%zu accounts added\n", accounts.size());
  return 0;
}

int list_accounts_command(const command_line& line) {
  auto store = open_storage(database_location(line));
  for (const auto& account : store->list_accounts())
    std::printf("%s%s\n", account.number.c_str(), account.disabled ? " disabled" : "");
  return 0;
}

int set_password_command(const command_line& line) {
  const auto account = account_word(line);
  if (!account)
    return 1;
  auto store = open_storage(database_location(line));
  if (!store->account_exists(*account)) {
    std::fprintf(stderr, "mek_server: there is no account %s\n", account->c_str());
    return 1;
  }
  const auto hash = new_password_hash();
  if (!hash)
    return 1;
  if (!store->set_password_hash(*account, *hash)) {
    std::fprintf(stderr, "mek_server: there is no account %s\n", account->c_str());
    return 1;
  }
  std::printf("password of account %s changed; its sessions have ended\n", account->c_str());
  return 0;
}

int set_disabled_command(const command_line& line, bool disabled) {
  const auto account = account_word(line);
  if (!account)
    return 1;
  auto store = open_storage(database_location(line));
  // There is no existence check first: set_disabled's false result alone reports an unknown
  // account, and the same call both disables and enables.
  if (!store->set_disabled(*account, disabled)) {
    std::fprintf(stderr, "mek_server: there is no account %s\n", account->c_str());
    return 1;
  }
  std::printf("account %s %s\n", account->c_str(), disabled ? "disabled" : "enabled");
  return 0;
}

} // namespace mek
