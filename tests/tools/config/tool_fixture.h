#pragma once

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <chrono>
#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include "platform/registry_store.h"
#include "tools/config/config_tool.h"

namespace trvx::test {

// trvx-config run in this process on a temporary registry store: what it prints stays in
// out_ and err_, its standard input is secrets_, and no running client answers.
class ConfigToolFixture : public ::testing::Test {
 protected:
  // The tool's exit code.
  int Tool(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    config_tool::Environment env{registry_,
                                 out_,
                                 err_,
                                 [this](std::string& line) {
                                   if (secrets_.empty()) return false;
                                   line = secrets_.front();
                                   secrets_.pop_front();
                                   return true;
                                 },
                                 [this] { return serverRunning_; },
                                 [this] { return clientRunning_; },
                                 [] { return std::vector<std::string>{"192.0.2.7"}; },
                                 {},
                                 sessionSockets_,  // normally none: no running client
                                 std::chrono::milliseconds(300)};
    return config_tool::Run(args, env);
  }

  QTemporaryDir dir_;
  platform::RegistryStore registry_{dir_.filePath("registry").toStdString()};
  std::ostringstream out_, err_;
  std::deque<std::string> secrets_;
  bool serverRunning_ = false;
  bool clientRunning_ = false;
  std::vector<std::string> sessionSockets_;
};

}  // namespace trvx::test
