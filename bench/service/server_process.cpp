/*
 * Starts a server program as a forked child, with standard output and error sent to files in a
 * folder and a chosen soft limit on descriptors, then follows it until it ends. wait_for_port
 * rereads the output file for the "listening on" line. running() reaps the child without blocking,
 * and stop() sends SIGTERM and then SIGKILL. All three share pid_: it is positive until the child
 * is reaped and -1 once note_ending has recorded how it ended. The free functions read another
 * process's memory, CPU time, descriptors and descriptor limit from /proc, or raise this process's
 * own limit.
 */
#include "bench/service/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace bench {

namespace {

// Runs in the child between fork and exec: system calls only.
[[noreturn]] void become_server(const char* program, char* const* argv, const char* output, const char* log,
                                rlim_t soft_limit) {
  // Set before anything else can fail, so a child whose parent has died gets SIGTERM instead of
  // running on alone.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  const int out = ::open(output, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err = ::open(log, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Status 126 when a file cannot be opened and 127 when exec fails both reach ending() as "exited
  // with status N".
  if (out < 0 || err < 0)
    _exit(126);
  dup2(out, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
  rlimit limit{};
  // Only the soft limit changes; the hard limit read here is written back unchanged.
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = soft_limit;
  setrlimit(RLIMIT_NOFILE, &limit);
  execv(program, argv);
  _exit(127);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The PORT of a "listening on HOST:PORT" line, 0 before there is one.
int listening_port(const std::string& output) {
  const auto line = output.find("listening on ");
  // Requiring the newline keeps a half-written line from giving a partial port number.
  const auto end = output.find('\n', line);
  if (line == std::string::npos || end == std::string::npos)
    return 0;
  const auto colon = output.rfind(':', end);
  return colon > line ? std::atoi(output.c_str() + colon + 1) : 0;
}

// A "Name:   1234 kB" line of /proc/<pid>/status, in bytes.
std::size_t status_kib(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0)
      return std::stoull(line.substr(name.size() + 1)) * 1024;
  return 0;
}

} // namespace

server_process::server_process(const std::filesystem::path& program,
                               const std::vector<std::string>& arguments, const std::filesystem::path& folder,
                               rlim_t descriptor_soft_limit)
    : output_path_(folder / "server.out"), log_path_(folder / "server.log") {
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers point into words, which outlives the fork, so the child's copy of memory holds
  // valid argv strings.
  for (auto& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  // The paths become plain strings before fork so the child only passes pointers on to system
  // calls.
  const std::string output = output_path_.string();
  const std::string log = log_path_.string();

  pid_ = fork();
  if (pid_ < 0)
    throw std::runtime_error("cannot start " + program.string());
  if (pid_ == 0)
    become_server(words[0].c_str(), argv.data(), output.c_str(), log.c_str(), descriptor_soft_limit);
}

server_process::~server_process() {
  // Five seconds of grace; after that stop() kills the child, so a destroyed object never leaves
  // it running.
  if (running())
    stop(std::chrono::seconds(5));
}

int server_process::wait_for_port(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline && running()) {
    // Rereads the whole file every 10 ms, and returns early with 0 when the child ends before
    // printing the line.
    if (const int port = listening_port(read_file(output_path_)))
      return port;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

bool server_process::running() {
  if (pid_ <= 0)
    return false;
  int status = 0;
  // WNOHANG returns 0 while the child lives; any result other than its pid counts as still
  // running.
  if (waitpid(pid_, &status, WNOHANG) != pid_)
    return true;
  note_ending(status);
  return false;
}

void server_process::note_ending(int status) {
  // A reaped pid can be waited on only once, so -1 makes every later running() return false
  // without calling waitpid.
  pid_ = -1;
  if (WIFSIGNALED(status))
    ending_ =
        "killed by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
  else
    ending_ = "exited with status " + std::to_string(WEXITSTATUS(status));
}

double server_process::stop(std::chrono::milliseconds grace) {
  // A child that has already ended returns 0 rather than the negative number that means it was
  // killed.
  if (!running())
    return 0;
  const auto began = std::chrono::steady_clock::now();
  kill(pid_, SIGTERM);
  while (std::chrono::steady_clock::now() - began < grace) {
    if (!running())
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  kill(pid_, SIGKILL);
  int status = 0;
  // The blocking wait reaps the killed child so it is not left as a zombie and note_ending gets
  // its status.
  waitpid(pid_, &status, 0);
  note_ending(status);
  return -1;
}

std::string server_process::log_tail(std::size_t lines) const {
  std::ifstream in(log_path_);
  std::deque<std::string> tail;
  std::string line;
  while (std::getline(in, line)) {
    tail.push_back(line);
    // The deque holds at most `lines` entries, so a long log costs only that much memory; 0 lines
    // gives an empty text.
    if (tail.size() > lines)
      tail.pop_front();
  }
  std::string text;
  for (const auto& l : tail)
    text += "    " + l + "\n";
  return text;
}

std::size_t resident_bytes(pid_t pid) {
  return status_kib(pid, "VmRSS");
}

std::size_t peak_resident_bytes(pid_t pid) {
  return status_kib(pid, "VmHWM");
}

bool reset_peak_resident(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  // Whether the kernel accepted the write only shows in the stream's state after the flush.
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

double cpu_seconds(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // Fields after the command name, which is in parentheses and may hold spaces:
  // utime and stime are the 12th and 13th of them.
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos)
    return 0;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i)
    if (i >= 12)
      ticks += std::stod(field);
  // Ticks become seconds: 250 ticks at 100 ticks per second give 2.5.
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::size_t open_descriptors(pid_t pid) {
  std::error_code error;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error))
    ++count;
  return count;
}

std::string descriptor_limit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Max open files", 0) == 0) {
      // "Max open files" is 14 characters, so the first field left is the soft limit, a number or
      // "unlimited".
      std::istringstream fields(line.substr(14));
      std::string soft;
      fields >> soft;
      return soft;
    }
  return "?";
}

rlim_t raise_own_descriptor_limit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  // The caller gets the old soft limit back; a failing setrlimit leaves the limit as it was.
  return before;
}

} // namespace bench
