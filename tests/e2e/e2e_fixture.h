#pragma once

// The fixture of the end-to-end tests: refuses to start when the protocol ports are taken,
// builds the installation, and on a failure prints what every program wrote.

#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

namespace trvx::e2e {

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string busy = PortsInUse();
    ASSERT_TRUE(busy.empty()) << busy;
  }
  void TearDown() override {
    // Both programs are ended first, so a leak report at their exit is seen too.
    install.Client().Stop();
    install.Server().Stop();
    for (Child* program : {&install.Server(), &install.Client()}) {
      const std::string errors = program->Errors();
      for (const char* report :
           {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"}) {
        EXPECT_EQ(errors.find(report), std::string::npos) << "sanitizer report:\n" << errors;
      }
    }
    if (HasFailure() && !install.Dir().empty()) {
      std::fprintf(stderr, "%s\n", install.Transcript().c_str());
    }
  }

  // Installation, UPS and server; returns once the server answers with the UPS's status.
  void StartServerSide(const ClientSettings& client) {
    std::string error;
    ASSERT_TRUE(install.Create(client, error)) << error;
    ASSERT_TRUE(install.StartServer()) << "cannot start " << TrvxSPath();
    serverStatus = install.WaitForServerStatus(Deadline(seconds(60)));
    ASSERT_EQ(serverStatus.size(), 27u)
        << "the server never answered a status request " << PortsInUse();
    EXPECT_EQ(ParseStatus(serverStatus).nStatus, 0) << "the UPS starts on mains";
  }
  // Everything, with the client running and its "Program startup" logged.
  void StartAll(const ClientSettings& client) {
    ASSERT_NO_FATAL_FAILURE(StartServerSide(client));
    ASSERT_TRUE(install.StartClient()) << "cannot start " << TrvxCPath();
    ASSERT_TRUE(install.WaitForEvent(5, 1, Deadline(seconds(30))))
        << "the client logged no \"Program startup\"";
  }
  // One console command to the simulated UPS, acknowledged.
  void Ups(const std::string& command) { ASSERT_EQ(install.Ups().Send(command), "ok " + command); }

  Installation install;
  Bytes serverStatus;
};

}  // namespace trvx::e2e
