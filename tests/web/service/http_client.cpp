/*
 * Runs HTTP exchanges for tests in two ways. Get drives a libcurl easy handle whose callbacks fill
 * one HttpAnswer while the transfer runs, then settles the status or the error from the result
 * code. RawExchange writes given bytes to an IPv4 socket and reads in the same poll loop, so a
 * reply that starts before the sending ends is still collected. Each call has its own handle or
 * socket; only libcurl's global initialisation is shared.
 */
#include "tests/web/service/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace trvx::web::test {

namespace {

size_t OnBody(char* data, size_t size, size_t n, void* cls) {
  auto* a = static_cast<std::pair<HttpAnswer*, const HttpOptions*>*>(cls);
  const std::string piece(data, size * n);
  a->first->body += piece;
  // The piece is already in the body when onData refuses it. Returning 0 for a non-empty piece
  // makes libcurl end the transfer with CURLE_WRITE_ERROR, which Get expects.
  if (a->second->onData && !a->second->onData(piece)) return 0;
  return size * n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* cls) {
  auto* answer = static_cast<HttpAnswer*>(cls);
  std::string line(data, size * n);
  const size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    // A repeated header keeps its last value.
    answer->headers[name] = value;
  }
  return size * n;
}

}  // namespace

HttpAnswer Get(const std::string& url, const HttpOptions& options) {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  HttpAnswer answer;
  if (!ready) return answer;
  CURL* c = curl_easy_init();
  // Points at the caller's options and the local answer, which both outlive the blocking perform
  // call.
  std::pair<HttpAnswer*, const HttpOptions*> sink{&answer, &options};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &answer);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, options.timeoutMs);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Keeps proxy settings in the environment from diverting the request.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (!options.source.empty()) curl_easy_setopt(c, CURLOPT_INTERFACE, options.source.c_str());
  // A custom method changes only the word sent, and libcurl would still wait for a HEAD body.
  if (options.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (options.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, options.method.c_str());
  }
  if (!options.user.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(c, CURLOPT_USERNAME, options.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, options.password.c_str());
  }
  if (!options.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.caFile.c_str());
  curl_slist* resolve = nullptr;
  if (!options.resolveHost.empty()) {
    resolve = curl_slist_append(nullptr, options.resolveHost.c_str());
    curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);
  }
  const CURLcode rc = curl_easy_perform(c);
  // A write error counts as an answer only when onData could have stopped the transfer. After a
  // timeout status stays 0, though headers and body may be partly filled.
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && options.onData)) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  } else {
    answer.error = curl_easy_strerror(rc);
  }
  // libcurl does not copy this list, so it is freed only after the transfer.
  curl_slist_free_all(resolve);
  curl_easy_cleanup(c);
  return answer;
}

std::string RawExchange(uint16_t port, const std::string& bytes, int timeoutMs,
                        const std::string& address, const std::string& source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return out;
  }
  size_t sent = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    // POLLOUT is dropped once all is sent; an idle socket is nearly always writable, and the loop
    // would spin.
    pollfd p{fd, static_cast<short>(POLLIN | (sent < bytes.size() ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if ((p.revents & POLLOUT) && sent < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      // A server that answers early and closes may refuse the rest: that is an answer too.
      if (n < 0) sent = bytes.size();
    }
    // Hang-ups and errors also lead to recv, which drains what is left before its 0 or -1 ends the
    // loop.
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace trvx::web::test
