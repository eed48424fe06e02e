// mek_server: the chat service the companions talk to.

#include "server/cli/commands.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <functional>
#include <optional>

namespace {

// A subcommand whose words and options are gathered into `line`, and which
// runs `run` once parsed.
struct command {
  // The CLI11 subcommand that this command parses into.
  CLI::App* app = nullptr;
  mek::command_line line;
  std::function<int(const mek::command_line&)> run;
};

// Registers "--name". Its callback stores the value under the bare name, and a repeated option
// overwrites the earlier one. The callback holds a reference to `c`, so `c` must stay at one
// address through parsing.
void add_option(command& c, const std::string& name, const std::string& about) {
  c.app->add_option_function<std::string>(
      "--" + name, [&c, name](const std::string& value) { c.line.options[name] = value; }, about);
}

// Registers a required positional argument whose value is appended to `words` in the order the
// arguments are declared.
void add_word(command& c, const std::string& name, const std::string& about) {
  c.app
      ->add_option_function<std::string>(
          name, [&c](const std::string& value) { c.line.words.push_back(value); }, about)
      ->required();
}

} // namespace

int main(int argc, char** argv) {
  CLI::App app("The chat service that mek_im's companions talk to.", "mek_server");
  app.set_version_flag("--version", std::string("mek_server ") + MEK_VERSION);
  // Exactly one subcommand must be given.
  app.require_subcommand(1, 1);

  // Each command lives behind a unique_ptr so that its address stays fixed as the vector grows;
  // the option callbacks captured references to it.
  std::vector<std::unique_ptr<command>> commands;
  const std::string database_help =
      "a SQLite file, or a postgresql:// URL (default: $XDG_DATA_HOME/mek_server/mek.sqlite)";
  auto& serve = *commands.emplace_back(std::make_unique<command>(
      command{app.add_subcommand("serve", "answer the companions and the conversation pages"),
              {},
              mek::serve_command}));
  // Settings a service keeps in a file, under [serve]: listen = "ADDR:PORT"
  // and so on. Given after "serve" too.
  app.set_config("--config", "",
                 "read the options of the command from a file ([serve] then name = value lines)");
  // Fallthrough lets the parent's --config be written after "serve".
  serve.app->fallthrough();
  // A config file naming an option the command does not have is a parse error rather than being
  // ignored.
  app.allow_config_extras(CLI::config_extras_mode::error);
  add_option(serve, "listen", "the address to listen on, ADDR:PORT (default 127.0.0.1:8080)");
  add_option(serve, "database", database_help);
  add_option(serve, "streams-per-account", "event streams one account may hold open (default 100)");
  add_option(serve, "stream-backlog-budget",
             "MiB that all event streams together may hold waiting for slow readers (default 256)");
  add_option(serve, "connections-per-address",
             "connections one client address (an IPv6 /64) may hold open (default 1000)");
  add_option(serve, "metrics-from",
             "who may read GET /metrics: IP addresses or ADDR/BITS ranges separated by commas, matched "
             "against the connection's own address (default 127.0.0.0/8,::1)");
  add_option(serve, "log-requests",
             "which requests get a log line: all, errors (refusals, server errors and slow requests) or "
             "none (refusals only) (default all)");
  add_option(
      serve, "slow-request-ms",
      "with --log-requests errors, a request taking at least this many ms is logged too (default 1000)");
  add_option(serve, "trusted-proxy",
             "balancers whose X-Forwarded-For header gives the client's address, IP addresses separated by "
             "commas (default none)");

  struct account_command {
    const char* name;
    const char* about;
    const char* word;
    std::function<int(const mek::command_line&)> run;
  };
  const std::vector<account_command> account_commands = {
      {"add-account", "add an account; its password is read from standard input", "NUMBER",
       mek::add_account_command},
      {"add-accounts", "add the accounts of a file, a number and a password per line; all or none", "FILE",
       mek::add_accounts_command},
      {"list-accounts", "list the accounts, marking the disabled ones", nullptr, mek::list_accounts_command},
      {"set-password", "replace an account's password (read from standard input) and end its sessions",
       "NUMBER", mek::set_password_command},
      {"disable-account", "refuse an account's sign-ins; its sessions and pages stop within a minute",
       "NUMBER", [](const mek::command_line& line) { return mek::set_disabled_command(line, true); }},
      {"enable-account", "let a disabled account sign in again", "NUMBER",
       [](const mek::command_line& line) { return mek::set_disabled_command(line, false); }},
  };
  for (const auto& a : account_commands) {
    auto& c = *commands.emplace_back(
        std::make_unique<command>(command{app.add_subcommand(a.name, a.about), {}, a.run}));
    // list-accounts has no positional word. The help text is picked by the word's name: FILE, or
    // otherwise an account number.
    if (a.word)
      add_word(c, a.word, a.word == std::string("FILE") ? "the file of accounts" : "the account number");
    add_option(c, "database", database_help);
  }

  // Help and version requests print their text and return CLI11's status for them. Any other parse
  // error prints its message and returns 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }
  try {
    // Exactly one subcommand was parsed, so this runs it and returns its status. An exception
    // escaping the command prints its message and returns 1.
    for (const auto& c : commands)
      if (c->app->parsed())
        return c->run(c->line);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mek_server: %s\n", e.what());
    return 1;
  }
  // This is reached only if no subcommand reports itself as parsed.
  return 2;
}
