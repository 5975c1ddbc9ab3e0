#pragma once

// What the web service's tests use to talk to it: libcurl for whole requests (plain or TLS,
// with or without a login), a raw socket for the requests no client library would send.

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace trvx::web::test {

struct HttpAnswer {
  long status = 0;                             // 0: no answer (refused, closed, TLS failed)
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string error;  // libcurl's, when status is 0

  std::string Header(const std::string& lowerName) const {
    const auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct HttpOptions {
  std::string method = "GET";
  std::string user, password;  // Basic login when `user` is set
  std::string caFile;          // TLS: the certificate to trust
  std::string resolveHost;     // TLS: "name:port:address", so the name in the certificate is used
  std::string source;          // the address the connection comes from (another loopback one)
  // Called with each piece of a body as it arrives; return false to stop reading (streams).
  std::function<bool(const std::string& piece)> onData;
  long timeoutMs = 20'000;
};

HttpAnswer Get(const std::string& url, const HttpOptions& options = {});

// Sends `bytes` as they are to `address`:`port` and returns all that comes back until the
// peer closes or `timeoutMs` passes.
// `source`, when given, is the address the connection comes from (another loopback address).
std::string RawExchange(uint16_t port, const std::string& bytes, int timeoutMs = 10'000,
                        const std::string& address = "127.0.0.1", const std::string& source = "");

}  // namespace trvx::web::test
