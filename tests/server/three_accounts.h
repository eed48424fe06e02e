#pragma once

#include "tests/server/test_server.h"

#include <gtest/gtest.h>

#include <string>

// A service with the accounts 10001, 10002 and 10003, each signed in as
// alice, bob and carol.
struct three_signed_in {
  explicit three_signed_in(test_server_settings settings = {}) : server(settings) {
    for (const char* account : {"10001", "10002", "10003"})
      server.add_account(account, "pw");
    alice = server.login("10001", "pw");
    bob = server.login("10002", "pw");
    carol = server.login("10003", "pw");
  }

  test_server server;
  std::string alice;
  std::string bob;
  std::string carol;
};

class three_accounts : public ::testing::Test, protected three_signed_in {};
