#include "exchange/companion.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace exchange {

const char* file_name(companion c) {
  switch (c) {
  case companion::init:
    return "init.exe";
  case companion::get_url:
    return "get_url.exe";
  case companion::send:
    return "send.exe";
  }
  return "";
}

std::string command_line(const exchange_folder& folder, companion c) {
  std::string folder_text = folder.configurations().string();
  for (char& ch : folder_text)
    if (ch == '/')
      ch = '\\';
  return "explorer.exe " + folder_text + "\\" + file_name(c);
}

#ifdef _WIN32

void run_companion(const exchange_folder& folder, companion c) {
  std::string line = command_line(folder, c);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_SHOWMINIMIZED;
  PROCESS_INFORMATION process{};
  if (CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                     &process)) {
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
}

#else

void run_companion(const exchange_folder& folder, companion c) {
  const std::string dir = folder.configurations().string();
  const std::string program = (folder.configurations() / file_name(c)).string();
  // Fork twice: the middle child exits at once and is reaped here, so the
  // companion is adopted by init and never lingers as a zombie of the client.
  const pid_t middle = ::fork();
  if (middle < 0)
    return;
  if (middle == 0) {
    // Only async-signal-safe calls from here on: the client has threads.
    if (::fork() == 0) {
      ::setsid();
      // The companion starts with no signal blocked, whatever the client blocks.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (::chdir(dir.c_str()) == 0)
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::_exit(0);
  }
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
}

#endif

} // namespace exchange
