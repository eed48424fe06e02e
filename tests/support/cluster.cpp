/*
 * Runs scripts/cluster start in a forked child whose stdout and stderr come back through a pipe,
 * and reads its lines (database URL, instance N address, balancer address) until it says ready,
 * keeping the ports it named. The other methods then act on that running cluster: they run the
 * script again to kill an instance or restart PostgreSQL, poll instances over HTTP, and create
 * databases through libpq. stop runs from the destructor and from every constructor failure after
 * the scratch folder exists. It asks the script to clean up with SIGINT, kills its process group
 * if it lingers, and removes the folder.
 */
#include "tests/support/cluster.h"

#include <httplib.h>
#include <libpq-fe.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace mek::test {

namespace {

using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Generous: a first initdb on a busy machine, and instances that connect to
// a database just made.
constexpr auto start_deadline = 120s;
constexpr auto stop_deadline = 60s;
constexpr auto health_deadline = 60s;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("test cluster: " + what);
}

// The port of "postgresql://user@host:PORT/name".
int url_port(const std::string& url) {
  const auto colon = url.rfind(':');
  const auto slash = url.rfind('/');
  if (colon == std::string::npos || slash == std::string::npos || slash < colon)
    return 0;
  return std::atoi(url.substr(colon + 1, slash - colon - 1).c_str());
}

// The port of "127.0.0.1:PORT".
int address_port(const std::string& address) {
  const auto colon = address.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(address.c_str() + colon + 1);
}

// Runs scripts/cluster with `arguments` and waits for it; throws when it
// fails.
void run_script(const std::vector<std::string>& arguments) {
  std::vector<std::string> words{"bash", MEK_CLUSTER_SCRIPT};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& w : words)
    argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid;
  // posix_spawnp returns its error number rather than setting errno.
  if (const int error = posix_spawnp(&pid, "bash", nullptr, nullptr, argv.data(), environ))
    fail(std::string("cannot run scripts/cluster: ") + std::strerror(error));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    fail("scripts/cluster " + arguments.front() + " failed");
}

} // namespace

cluster::cluster(cluster_options options) {
  std::string folder = (std::filesystem::temp_directory_path() / "mek-test-cluster.XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, hence the string's own buffer.
  if (!mkdtemp(folder.data()))
    fail(std::string("cannot make a scratch folder: ") + std::strerror(errno));
  folder_ = folder;
  // The script makes the cluster's folder itself, inside this one, and so
  // removes it itself even when this program dies; PostgreSQL's user, when
  // root runs the tests, must get through.
  std::filesystem::permissions(folder_, std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);

  int pipe_ends[2];
  // O_CLOEXEC keeps both ends out of the script except where dup2 puts the write end on its stdout
  // and stderr, so the reader sees end of file once those close.
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) {
    const std::string error = std::strerror(errno);
    stop();
    fail("pipe: " + error);
  }
  std::vector<std::string> words{"bash",
                                 MEK_CLUSTER_SCRIPT,
                                 "start",
                                 "--dir",
                                 (folder_ / "cluster").string(),
                                 "--instances",
                                 std::to_string(options.instances),
                                 "--server",
                                 MEK_SERVER_PROGRAM};
  // With no instances there is nothing to balance, and the flag is not passed.
  if (options.instances > 0 && !options.balancer)
    words.emplace_back("--no-balancer");
  std::vector<char*> argv;
  for (auto& w : words)
    argv.push_back(w.data());
  argv.push_back(nullptr);

  const pid_t parent = getpid();
  script_ = fork();
  if (script_ < 0) {
    const std::string error = std::strerror(errno);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    stop();
    fail("fork: " + error);
  }
  if (script_ == 0) {
    // The script cleans up on SIGINT and SIGTERM, which must not come
    // blocked; and it stops with this thread, as a test program that dies
    // must leave no database or server behind.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The parent may have died between fork and prctl; checking its pid closes that gap.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent)
      _exit(1);
    // Its own process group lets stop kill the script and everything it started with one
    // kill(-pid).
    setpgid(0, 0);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    dup2(pipe_ends[1], STDOUT_FILENO);
    dup2(pipe_ends[1], STDERR_FILENO);
    execvp("bash", argv.data());
    // _exit, not exit, so the child runs none of the copied program's exit handlers.
    _exit(127);
  }
  // Without closing its own write end, the parent would never see end of file.
  close(pipe_ends[1]);
  output_ = pipe_ends[0];

  // Reads the script's lines until "ready"; everything it says goes into a
  // failure's message.
  std::string said, pending;
  bool ready = false;
  const auto deadline = clock::now() + start_deadline;
  while (!ready) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) {
      stop();
      fail("not ready within " + std::to_string(start_deadline.count()) + " s; it said:\n" + said);
    }
    pollfd p{output_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
      const std::string error = std::strerror(errno);
      stop();
      fail("poll: " + error);
    }
    char buffer[4096];
    const ssize_t n = read(output_, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    // Zero is end of file, with the script's side of the pipe all closed; other read errors also
    // end the wait.
    if (n <= 0) {
      stop();
      fail("scripts/cluster stopped before it was ready; it said:\n" + said);
    }
    said.append(buffer, static_cast<std::size_t>(n));
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t end;
    while (!ready && (end = pending.find('\n')) != std::string::npos) {
      std::istringstream line(pending.substr(0, end));
      pending.erase(0, end + 1);
      std::string word, value;
      line >> word;
      if (word == "database") {
        line >> database_url_;
        database_port_ = url_port(database_url_);
      } else if (word == "instance") {
        int n = 0;
        line >> n >> value;
        // Lines may name instances in any order: "instance 3 ..." arriving first grows the vector
        // to three and fills slot 2, leaving zeros until the others come.
        instance_ports_.resize(std::max<std::size_t>(instance_ports_.size(), static_cast<std::size_t>(n)));
        if (n >= 1)
          instance_ports_[static_cast<std::size_t>(n - 1)] = address_port(value);
      } else if (word == "balancer") {
        line >> value;
        balancer_port_ = address_port(value);
      } else if (word == "ready") {
        ready = true;
      }
    }
  }
  // Every instance asked for must have been named, and the database port read.
  if (database_port_ == 0 || instance_ports_.size() != static_cast<std::size_t>(options.instances)) {
    stop();
    fail("scripts/cluster said it was ready without naming everything:\n" + said);
  }
}

cluster::~cluster() {
  stop();
}

// SIGINT makes the script stop everything it started; its output is read
// to the end meanwhile, so that no late message blocks it on a full pipe.
void cluster::stop() {
  if (script_ > 0) {
    // Only the script itself gets SIGINT; the whole group is killed below only if the script is
    // still running at the deadline.
    kill(script_, SIGINT);
    const auto deadline = clock::now() + stop_deadline;
    char buffer[4096];
    int status;
    pid_t ended = 0;
    bool output_open = true;
    while (ended == 0 && clock::now() < deadline) {
      // Once output closes, the fd is -1, which poll ignores, so each pass just waits 100 ms.
      pollfd p{output_open ? output_ : -1, POLLIN, 0};
      if (poll(&p, 1, 100) > 0 && read(output_, buffer, sizeof buffer) == 0)
        output_open = false;
      ended = waitpid(script_, &status, WNOHANG);
    }
    if (ended == 0) {
      kill(-script_, SIGKILL);
      while (waitpid(script_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    // Marking it gone lets a later stop skip the signals.
    script_ = -1;
  }
  if (output_ >= 0) {
    close(output_);
    output_ = -1;
  }
  std::error_code ignored;
  if (!folder_.empty())
    std::filesystem::remove_all(folder_, ignored);
}

std::string cluster::database_url() const {
  return database_url_;
}

std::string cluster::new_database() {
  std::string name;
  {
    std::lock_guard lock(databases_mutex_);
    // The counter under the mutex gives concurrent callers distinct names: the third call makes
    // t3.
    name = "t" + std::to_string(++databases_);
  }
  // The deleters close the connection and free the result even when fail throws.
  std::unique_ptr<PGconn, decltype(&PQfinish)> connection(PQconnectdb(database_url_.c_str()), &PQfinish);
  if (PQstatus(connection.get()) != CONNECTION_OK)
    fail("cannot connect to " + database_url_ + ": " + PQerrorMessage(connection.get()));
  // The name is this helper's own counter, never outside input.
  std::unique_ptr<PGresult, decltype(&PQclear)> result(
      PQexec(connection.get(), ("CREATE DATABASE " + name).c_str()), &PQclear);
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK)
    fail("CREATE DATABASE " + name + ": " + PQerrorMessage(connection.get()));
  return "postgresql://postgres@127.0.0.1:" + std::to_string(database_port_) + "/" + name;
}

int cluster::instance_port(int n) const {
  if (n < 1 || static_cast<std::size_t>(n) > instance_ports_.size())
    throw std::out_of_range("test cluster: no instance " + std::to_string(n));
  return instance_ports_[static_cast<std::size_t>(n - 1)];
}

int cluster::balancer_port() const {
  if (balancer_port_ == 0)
    throw std::logic_error("test cluster: started without a balancer");
  return balancer_port_;
}

void cluster::kill_instance(int n) {
  // Called only to throw out_of_range for a bad n before running the script.
  instance_port(n);
  run_script({"kill", (folder_ / "cluster").string(), std::to_string(n)});
}

void cluster::wait_instance(int n) {
  httplib::Client client("127.0.0.1", instance_port(n));
  client.set_connection_timeout(1s);
  client.set_read_timeout(5s);
  const auto deadline = clock::now() + health_deadline;
  while (clock::now() < deadline) {
    // Polled every 50 ms; a refused connection just fails this try.
    if (auto answer = client.Get("/healthz"); answer && answer->status == 200)
      return;
    std::this_thread::sleep_for(50ms);
  }
  fail("instance " + std::to_string(n) + " did not answer /healthz within " +
       std::to_string(health_deadline.count()) + " s");
}

pid_t cluster::instance_pid(int n) const {
  instance_port(n);
  std::ifstream file(folder() / ("instance-" + std::to_string(n) + ".pid"));
  pid_t pid = 0;
  file >> pid;
  // A missing file, or one not yet holding a number, leaves the stream failed, giving 0.
  return file ? pid : 0;
}

void cluster::restart_database() {
  run_script({"restart-database", (folder_ / "cluster").string()});
}

cluster& shared_postgres() {
  // A function-local static: built on the first call, only once even with threads racing, and
  // destroyed at program exit.
  static cluster postgres;
  return postgres;
}

} // namespace mek::test
