// Runs the real mek_server program.

#include "server/chat/password.h"
#include "server/storage/sqlite_storage.h"
#include "tests/server/test_server.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>

// The child's environment is built from this process's own, so it needs the global environment
// array.
extern char** environ;

namespace {

// mek_server started with its standard streams on pipes and its data home in
// a test folder.
class program {
public:
  // Two pipes are made: the child reads in[0] as stdin, and both its stdout and stderr go to
  // out[1], so error messages arrive in the same stream as normal output.
  program(const std::vector<std::string>& args, const std::filesystem::path& data_home) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0)
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    // The close actions run after the dup2 actions, so the child keeps only its standard streams.
    // A stray copy of in[1] in the child would stop it from ever seeing end of input.
    for (int fd : {in[0], in[1], out[0], out[1]})
      posix_spawn_file_actions_addclose(&actions, fd);

    // argv holds pointers into words, so words must outlive the spawn call.
    std::vector<std::string> words{MEK_SERVER_PROGRAM};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words)
      argv.push_back(w.data());
    argv.push_back(nullptr);

    // Any inherited XDG_DATA_HOME is dropped and the test folder is put in its place, so the child
    // sees exactly one value and its default database lands in the test folder.
    std::vector<std::string> env_words{"XDG_DATA_HOME=" + data_home.string()};
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("XDG_DATA_HOME="))
        env_words.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_words)
      envp.push_back(e.data());
    envp.push_back(nullptr);

    const int failed = posix_spawn(&pid_, MEK_SERVER_PROGRAM, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's ends. Once out[1] is closed here, read_rest reaches end of
    // file when the child exits instead of waiting forever.
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
    if (failed)
      throw std::runtime_error("cannot start " MEK_SERVER_PROGRAM);
  }

  // SIGKILL is sent only to a child that wait has not already reaped, and waitpid then reaps it.
  ~program() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close_input();
    close(output_);
  }

  void write_input(const std::string& text) {
    // write may accept only part of the text, so the loop resumes at done. It gives up silently if
    // the pipe fails, for example once the child has closed its stdin.
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = write(input_, text.data() + done, text.size() - done);
      if (n <= 0)
        return;
      done += n;
    }
  }

  // Closing input gives the child end of file. Setting the descriptor to -1 makes a second call,
  // and the destructor, do nothing.
  void close_input() {
    if (input_ >= 0)
      close(input_);
    input_ = -1;
  }

  // Output up to and including the first line break, waiting at most 10 s.
  std::string read_line() {
    std::string line;
    char c = 0;
    // Bytes are read one at a time so nothing past the line break is consumed and the rest stays
    // for read_rest. On timeout or end of file the partial text is returned, which then fails the
    // callers' pattern match.
    while (line.empty() || line.back() != '\n') {
      pollfd p{output_, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0 || read(output_, &c, 1) != 1)
        break;
      line += c;
    }
    return line;
  }

  // The rest of the output.
  std::string read_rest() {
    std::string text;
    char buffer[4096];
    ssize_t n;
    // This has no timeout: it blocks until the child's write end closes, normally when the child
    // exits.
    while ((n = read(output_, buffer, sizeof buffer)) > 0)
      text.append(buffer, n);
    return text;
  }

  void signal(int number) { kill(pid_, number); }

  // The exit status, or -1 when the program has not ended within 10 s.
  int wait() {
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(10000);
    }
    return -1;
  }

private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  bool exited_ = false;
};

struct run_result {
  int status;
  std::string output;
};

// Input is written and closed first so that commands reading a password see end of file. Output is
// then drained to end of file before waiting, which keeps the child from blocking on a full pipe
// and returns a status that is already final.
run_result run(const std::vector<std::string>& args, const std::string& input,
               const std::filesystem::path& home) {
  program p(args, home);
  p.write_input(input);
  p.close_input();
  std::string output = p.read_rest();
  return {p.wait(), output};
}

// Every test gets a fresh temporary folder as its data home. default_database is where the program
// puts its database when no --database is given.
class CommandLine : public ::testing::Test {
protected:
  std::filesystem::path default_database() const { return home.path() / "mek_server" / "mek.sqlite"; }
  temp_folder home;
};

TEST_F(CommandLine, AddAccountReadsThePasswordsFirstLine) {
  // Only the first line is the password, and its carriage return is dropped, since "correct horse"
  // must verify without it.
  const auto result = run({"add-account", "10001"}, "correct horse\r\nsecond line\n", home.path());
  EXPECT_EQ(result.status, 0) << result.output;

  ASSERT_TRUE(std::filesystem::exists(default_database())) << "made under $XDG_DATA_HOME";
  const auto perms = std::filesystem::status(default_database()).permissions();
  // The database file must give no permission bits at all to group or others.
  EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
  mek::sqlite_storage store(default_database());
  const auto hash = store.password_hash("10001");
  ASSERT_TRUE(hash);
  EXPECT_TRUE(hash->starts_with("$argon2id$"));
  EXPECT_TRUE(mek::verify_password(*hash, "correct horse"));
}

TEST_F(CommandLine, AddAccountRefusesBadInput) {
  const std::string database = (home.path() / "named.sqlite").string();
  // The account made here must survive every refusal below unchanged.
  ASSERT_EQ(run({"add-account", "10001", "--database", database}, "pw\n", home.path()).status, 0);

  struct refusal {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string message;
  };
  // "21 digits" is one digit past the accepted maximum. "no input" and a blank first line are both
  // an empty password, even when a second line follows.
  const std::vector<refusal> cases = {
      {"existing account", {"add-account", "10001", "--database", database}, "other\n", "exists"},
      {"letters", {"add-account", "10a01", "--database", database}, "pw\n", "1 to 20 digits"},
      {"21 digits", {"add-account", std::string(21, '1'), "--database", database}, "pw\n", "1 to 20 digits"},
      {"empty password", {"add-account", "10002", "--database", database}, "\nsecond\n", "empty"},
      {"no input", {"add-account", "10002", "--database", database}, "", "empty"},
  };
  for (const auto& c : cases) {
    const auto result = run(c.args, c.input, home.path());
    EXPECT_NE(result.status, 0) << c.name;
    EXPECT_NE(result.output.find(c.message), std::string::npos) << c.name << ": " << result.output;
  }
  mek::sqlite_storage store(database);
  EXPECT_TRUE(mek::verify_password(*store.password_hash("10001"), "pw")) << "the account is unchanged";
  EXPECT_FALSE(store.account_exists("10002"));
}

TEST_F(CommandLine, ServeAnnouncesItsPortAndStopsCleanlyOnSignals) {
  // A new server is started for each signal. Port 0 makes the system choose a port, so the
  // announced port must not be 0.
  for (const int signal_number : {SIGTERM, SIGINT}) {
    program server({"serve", "--listen", "127.0.0.1:0"}, home.path());
    const std::string line = server.read_line();
    std::smatch port;
    ASSERT_TRUE(std::regex_match(line, port, std::regex("listening on 127\\.0\\.0\\.1:(\\d+)\n"))) << line;
    ASSERT_NE(port[1], "0");

    httplib::Client client("127.0.0.1", std::stoi(port[1]));
    auto res = client.Get("/healthz");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "ok");

    server.signal(signal_number);
    EXPECT_EQ(server.wait(), 0) << "signal " << signal_number;
    // The request log line is still in the output after a clean exit.
    EXPECT_NE(server.read_rest().find("GET /healthz 200"), std::string::npos);
  }
}

TEST_F(CommandLine, ServeRefusesABadListenAddress) {
  // The address has no port, so the error names the expected ADDR:PORT form.
  const auto result = run({"serve", "--listen", "127.0.0.1"}, "", home.path());
  EXPECT_NE(result.status, 0);
  EXPECT_NE(result.output.find("ADDR:PORT"), std::string::npos) << result.output;
}

TEST_F(CommandLine, AccountsAreAddedInBulkListedDisabledAndGivenNewPasswords) {
  const std::string database = (home.path() / "admin.sqlite").string();
  const auto file = home.path() / "accounts.txt";
  // Each line is a number, whitespace (a space or a tab), then the rest of the line as the
  // password, spaces included. Blank lines and carriage returns are skipped.
  std::ofstream(file) << "10001 first password\r\n\n10002\tsecond\n";
  auto result = run({"add-accounts", file.string(), "--database", database}, "", home.path());
  ASSERT_EQ(result.status, 0) << result.output;

  EXPECT_EQ(run({"disable-account", "10002", "--database", database}, "", home.path()).status, 0);
  result = run({"list-accounts", "--database", database}, "", home.path());
  EXPECT_EQ(result.status, 0);
  // A disabled account is listed with a " disabled" suffix, and enabling it later removes the
  // suffix.
  EXPECT_EQ(result.output, "10001\n10002 disabled\n");

  EXPECT_EQ(run({"set-password", "10001", "--database", database}, "changed\n", home.path()).status, 0);
  EXPECT_EQ(run({"enable-account", "10002", "--database", database}, "", home.path()).status, 0);
  mek::sqlite_storage store(database);
  EXPECT_TRUE(mek::verify_password(*store.password_hash("10001"), "changed"));
  EXPECT_TRUE(mek::verify_password(*store.password_hash("10002"), "second"));
  EXPECT_EQ(run({"list-accounts", "--database", database}, "", home.path()).output, "10001\n10002\n");
}

TEST_F(CommandLine, AdministrationRefusesWhatItCannotDoAndChangesNothing) {
  const std::string database = (home.path() / "admin.sqlite").string();
  ASSERT_EQ(run({"add-account", "10001", "--database", database}, "pw\n", home.path()).status, 0);

  struct refusal {
    const char* name;
    std::string file; // for add-accounts, else empty
    std::vector<std::string> args;
    std::string message;
  };
  // Every refusal exits with 1, unlike usage errors, which exit with 2. Bulk-file errors give the
  // 1-based line number. The later listing shows 10005 was never added, so a bulk file that fails
  // at any line adds none of its accounts.
  const std::vector<refusal> cases = {
      {"a bad number in a bulk file", "10005 a\n1x006 b\n", {}, "line 2"},
      {"no password in a bulk file", "10005 a\n10006\n", {}, "line 2"},
      {"a number twice in a bulk file", "10005 a\n10006 b\n10005 c\n", {}, "line 3"},
      {"an existing account in a bulk file", "10005 a\n10001 b\n", {}, "line 2"},
      {"a missing bulk file", "", {"add-accounts", "no-such-file"}, "cannot read"},
      {"a new password for nobody", "", {"set-password", "10009"}, "no account"},
      {"disabling nobody", "", {"disable-account", "10009"}, "no account"},
      {"enabling a non-number", "", {"enable-account", "ten"}, "1 to 20 digits"},
  };
  for (const auto& c : cases) {
    // Bulk cases rewrite the same file and replace the arguments, and every case then gets the
    // shared database. "new" is supplied on stdin for set-password.
    auto args = c.args;
    if (!c.file.empty()) {
      const auto file = home.path() / "bulk.txt";
      std::ofstream(file) << c.file;
      args = {"add-accounts", file.string()};
    }
    args.insert(args.end(), {"--database", database});
    const auto result = run(args, "new\n", home.path());
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_NE(result.output.find(c.message), std::string::npos) << c.name << ": " << result.output;
  }
  EXPECT_EQ(run({"list-accounts", "--database", database}, "", home.path()).output, "10001\n");
  mek::sqlite_storage store(database);
  EXPECT_TRUE(mek::verify_password(*store.password_hash("10001"), "pw"));
}

TEST_F(CommandLine, VersionHelpAndUsageErrors) {
  struct usage {
    std::vector<std::string> args;
    int status;
    std::string output;
  };
  // Version and help exit with 0. Parse errors exit with 2 and name the option, the value rule, or
  // the missing file.
  const std::vector<usage> cases = {
      {{"--version"}, 0, "mek_server 1.00\n"},
      {{"--help"}, 0, "list-accounts"},
      {{"serve", "--help"}, 0, "--streams-per-account"},
      {{}, 2, "subcommand is required"},
      {{"serve", "--no-such-option", "1"}, 2, "--no-such-option"},
      {{"serve", "--config", "no-such-file"}, 2, "no-such-file"},
      {{"serve", "--streams-per-account", "0"}, 2, "whole number"},
      {{"serve", "--log-requests", "some"}, 2, "all, errors or none"},
      {{"serve", "--slow-request-ms", "0"}, 2, "--slow-request-ms"},
      {{"serve", "--metrics-from", "localhost"}, 2, "--metrics-from"},
  };
  for (const auto& c : cases) {
    const auto result = run(c.args, "", home.path());
    EXPECT_EQ(result.status, c.status) << result.output;
    EXPECT_NE(result.output.find(c.output), std::string::npos) << result.output;
  }
}

TEST_F(CommandLine, ServeTakesItsSettingsFromAFile) {
  const auto settings = home.path() / "mek-server.conf";
  std::ofstream(settings) << "[serve]\nlisten = \"127.0.0.1:0\"\ndatabase = \""
                          << (home.path() / "from-file.sqlite").string()
                          << "\"\nlog-requests = \"none\"\nmetrics-from = \"127.0.0.2\"\n";
  program server({"serve", "--config", settings.string()}, home.path());
  const std::string line = server.read_line();
  std::smatch port;
  ASSERT_TRUE(std::regex_match(line, port, std::regex("listening on 127\\.0\\.0\\.1:([1-9]\\d*)\n"))) << line;
  EXPECT_TRUE(std::filesystem::exists(home.path() / "from-file.sqlite"));
  auto metrics = httplib::Client("127.0.0.1", std::stoi(port[1])).Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 403) << "127.0.0.1 is not named";
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0);
  EXPECT_EQ(server.read_rest().find("GET /metrics"), std::string::npos) << "no request is logged";

  // The ofstream truncates the file. The misspelt key must make the program exit with 2 rather
  // than be ignored.
  std::ofstream(settings) << "[serve]\nlisten = \"127.0.0.1:0\"\nlisen = \"typo\"\n";
  const auto refused = run({"serve", "--config", settings.string()}, "", home.path());
  EXPECT_EQ(refused.status, 2) << "an unknown setting is an error, not ignored";
}

} // namespace
