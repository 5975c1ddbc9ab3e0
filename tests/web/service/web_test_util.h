#pragma once

// A history store, a live state and the HTTP server over them, on an ephemeral port, for the
// web service's tests; and the hostile texts a UPS server may send.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "web/history/store.h"
#include "web/service/http_server.h"

namespace trvx::web::test {

// A location a UPS server could send: markup, a formula, a line break with a forged header,
// quotes, a backslash and a letter outside ASCII.
inline const std::string kHostileLocation =
    "=HYPERLINK(\"x\") <script>alert(1)</script>\r\nX-Injected: 1 \\ \xC5\xBC";

inline std::string TempDir(const char* name) {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/" + name + "-XXXXXX";
  return ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

class WebServerFixture : public ::testing::Test {
 protected:
  static constexpr int64_t kNow = 1'798'977'600;  // 2027-01-03 12:00 UTC

  void SetUp() override {
    dir_ = TempDir("trvx-web-test");
    ASSERT_FALSE(dir_.empty());
    std::filesystem::create_directories(dir_ + "/state");
    clock_.SetWallTime(kNow);
    std::string error;
    store_ = history::Store::Open(dir_ + "/state", clock_, {}, &error);
    ASSERT_NE(store_, nullptr) << error;
    services_.live = &live_;
    services_.store = store_.get();
    services_.pagesDir = dir_ + "/pages";
    services_.dygraphsDir = "/usr/share/javascript/dygraphs";
    services_.nowMs = [] { return kNow * 1000; };
    std::filesystem::create_directories(services_.pagesDir);
  }
  void TearDown() override {
    live_.Wake();
    if (server_) server_->Stop();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Starts the server; `options.port` 0 takes a free port.
  void Serve(ServerOptions options = {}) {
    options.port = 0;
    server_ = std::make_unique<HttpServer>(services_);
    std::string error;
    ASSERT_TRUE(server_->Start(options, error)) << error;
    base_ = "http://" + options.address + ":" + std::to_string(server_->Port());
  }

  std::string dir_;
  platform::ManualClock clock_;
  std::unique_ptr<history::Store> store_;
  LiveState live_;
  Services services_;
  std::unique_ptr<HttpServer> server_;
  std::string base_;
};

}  // namespace trvx::web::test
