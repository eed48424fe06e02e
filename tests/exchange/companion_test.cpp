#include "companion.h"

#include "temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>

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

  for (int i = 0; i < 100 && !std::filesystem::exists(record); ++i)
    std::this_thread::sleep_for(50ms);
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
