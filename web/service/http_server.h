#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "server/link/nut_accounts.h"
#include "web/service/api.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace trvx::web {

// Who may connect and how much they may ask.
struct ServerOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 8890;  // 0: any free port (tests)
  // PEM texts; both empty: plain HTTP, allowed on the loopback address alone.
  std::string certificate, key;
  // The accounts of web-accounts; required (and checked) on any address but loopback.
  std::optional<nut::Accounts> accounts;
  unsigned maxConnections = 64;
  // Per peer address, beyond loopback only: on loopback every local browser and program
  // shares one address, so there a share of it would only be a smaller total.
  unsigned perAddress = 8;
  unsigned maxStreams = 16;
  size_t requestMemory = 32 * 1024;  // line and headers of one request, per connection
  unsigned idleSeconds = 30;
};

// Whether `address` is the one address served without TLS and login.
bool PlainAllowed(const std::string& address);
// Whether a Host header names this computer itself ("127.0.0.1", "localhost", "[::1]", with
// or without a port): what a plain service answers.
bool LocalHostName(std::string_view host);

// The HTTP side of the service: libmicrohttpd with a thread per connection (so a slow or
// stalled reader holds only its own thread), bounded in connections, per address (beyond
// loopback), request memory and idle time. It reads the live state and the store and changes
// nothing.
class HttpServer {
 public:
  explicit HttpServer(const Services& services);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // False with `error` when the options are unsafe (another address without TLS or
  // accounts) or the address cannot be bound.
  bool Start(const ServerOptions& options, std::string& error);
  void Stop();
  uint16_t Port() const { return port_; }

  // libmicrohttpd's request callback, on the connection's own thread.
  int Handle(MHD_Connection* connection, const char* url, const char* method, size_t* uploadSize,
             void** state);

 private:
  // Whether the request's credentials are those of an account (or none are needed); an
  // answer is queued when not.
  bool Admitted(MHD_Connection* connection, const std::string& peer, int& queued);
  int Queue(MHD_Connection* connection, Response response);
  int QueueStream(MHD_Connection* connection);

  const Services& services_;
  ServerOptions options_;
  MHD_Daemon* daemon_ = nullptr;
  uint16_t port_ = 0;
  std::atomic<unsigned> streams_{0};

  // Logins: one password hash at a time (each takes tens of milliseconds and 64 MiB), a
  // pause per address after a wrong one, and the credentials recently found right, kept as
  // their hash only.
  std::mutex loginMutex_;
  struct Pause {
    int64_t untilMs = 0;
    int64_t delayMs = 0;
  };
  std::map<std::string, Pause> pauses_;
  std::map<std::string, int64_t> goodLogins_;  // hash of name and password -> until (ms)
};

}  // namespace trvx::web
