#include "tests/companions/companion_run.h"

#include "companions/session.h"
#include "exchange/information_file.h"
#include "tests/companions/fake_service.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

const std::filesystem::path built[] = {MEK_INIT_EXE, MEK_GET_URL_EXE, MEK_SEND_EXE};

} // namespace

companion_folder::companion_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "mek 交换 XXXXXX").string();
  if (!::mkdtemp(pattern.data()))
    throw std::runtime_error("cannot make a temporary folder");
  root_ = pattern;
  std::filesystem::create_directories(folder().cache());
  std::filesystem::create_directories(folder().configurations());
  for (const auto& program : built)
    std::filesystem::create_symlink(program, folder().configurations() / program.filename());
}

companion_folder::~companion_folder() {
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

void companion_folder::use_service(const std::string& url) const {
  std::ofstream(folder().configurations() / "mek_companion.ini", std::ios::binary)
      << "[server]\r\nurl=" << url << "\r\n";
}

void companion_folder::request(std::string_view section, std::string_view key, std::string_view value) const {
  exchange::write_information(folder(), section, key, value);
}

void companion_folder::sign_in(const std::string& url, const std::string& account) const {
  companion::save_session(folder(), {url, account, fake_service::token_for(account)});
}

pid_t companion_folder::start(const std::string& program) {
  const std::string dir = folder().configurations().string();
  const std::string path = (folder().configurations() / program).string();
  const auto errors = root_ / (program + "." + std::to_string(++runs_) + ".stderr");
  const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    throw std::runtime_error("cannot make " + errors.string());
  // Only async-signal-safe calls in the child: the test has threads.
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::dup2(fd, STDERR_FILENO) < 0 || ::chdir(dir.c_str()) != 0)
      ::_exit(126);
    ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fd);
  if (pid < 0)
    throw std::runtime_error("cannot start " + program);
  errors_[pid] = errors;
  return pid;
}

companion_folder::result companion_folder::finish(pid_t process) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  rusage usage{};
  while (::wait4(process, &status, WNOHANG, &usage) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(process, SIGKILL);
      ::waitpid(process, &status, 0);
      return {-1, "did not end within 60 seconds"};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read(errors_.at(process)), usage.ru_maxrss};
}

std::string companion_folder::read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void companion_folder::write(const std::filesystem::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}
