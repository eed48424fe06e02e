#include "exchange/companion.h"

#include "tests/exchange/temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace std::chrono_literals;
using exchange::companion;

TEST(companion, command_lines_name_the_launcher) {
  const exchange::exchange_folder folder("D:\\mek");
  EXPECT_EQ(exchange::command_line(folder, companion::init),
            "explorer.exe D:\\mek\\configurations\\init.exe");
  EXPECT_EQ(exchange::command_line(folder, companion::get_url),
            "explorer.exe D:\\mek\\configurations\\get_url.exe");
  EXPECT_EQ(exchange::command_line(folder, companion::send),
            "explorer.exe D:\\mek\\configurations\\send.exe");
}

// Waits for a file that another process writes; false when none comes within
// 20 s (Wine's first explorer.exe in a new prefix takes several).
static bool wait_for_file(const std::filesystem::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!std::filesystem::exists(file)) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

#ifdef _WIN32

// explorer.exe starts a real program, the stand-in beside this test program,
// placed as send.exe. MEK_TEST_EXCHANGE names a scratch exchange folder to use
// (D:\mek under Wine); without it a temporary one serves.
TEST(companion, explorer_starts_the_program_in_the_folder) {
  temp_exchange dir;
  const char* scratch = std::getenv("MEK_TEST_EXCHANGE");
  const exchange::exchange_folder folder = scratch ? exchange::exchange_folder(scratch) : dir.folder();
  std::filesystem::create_directories(folder.cache());
  std::filesystem::create_directories(folder.configurations());

  wchar_t own[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, own, MAX_PATH), 0u);
  const auto stand_in = std::filesystem::path(own).parent_path() / "stand_in_companion.exe";
  const auto program = folder.configurations() / "send.exe";
  const auto record = folder.cache() / "started";
  std::filesystem::copy_file(stand_in, program, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::remove(record);

  exchange::run_companion(folder, companion::send);
  ASSERT_TRUE(wait_for_file(record));
  const std::string started = temp_exchange::read(record);
  EXPECT_EQ(started.substr(0, started.find('\n')), program.string());

  std::filesystem::remove(record);
  std::filesystem::remove(program);
}

#else

TEST(companion, runs_detached_and_leaves_no_zombie) {
  temp_exchange dir;
  const auto folder = dir.folder();
  const auto script = folder.configurations() / "send.exe";
  const auto record = folder.cache() / "started";
  temp_exchange::write(script, "#!/bin/sh\nsleep 0.2\necho \"$PPID $(pwd)\" > ../cache/started.tmp && mv "
                               "../cache/started.tmp ../cache/started\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);

  const auto before = std::chrono::steady_clock::now();
  exchange::run_companion(folder, companion::send);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 150ms); // it does not wait for the companion

  ASSERT_TRUE(wait_for_file(record));
  const std::string started = temp_exchange::read(record);
  ASSERT_FALSE(started.empty());
  EXPECT_NE(started.find(folder.configurations().string()), std::string::npos); // runs in its own folder
  EXPECT_NE(std::stoi(started), ::getpid());                                    // not our child

  // No child of ours is left to reap.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(companion, a_missing_companion_is_not_an_error) {
  temp_exchange dir;
  exchange::run_companion(dir.folder(), companion::init);
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

#endif
