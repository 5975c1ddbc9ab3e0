#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trvx::web {

// One HTTP request as the routes see it: already bounded, decoded and checked at the door
// (method, size, login), so a handler only answers.
struct Request {
  std::string method;  // "GET" or "HEAD"
  std::string path;    // decoded, without the query
  std::map<std::string, std::string, std::less<>> query;
  // The `{name}` parts of the matched pattern ("id" of "/api/v1/ups/{id}/history").
  std::map<std::string, std::string, std::less<>> params;
  // The Accept-Language header (the dashboard's texts follow it), empty when absent.
  std::string acceptLanguage;

  std::optional<std::string_view> Query(std::string_view name) const;
  std::string_view Param(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string contentType = "application/json; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // An open file to send instead of `body` (static pages), -1 for none; the server closes it.
  int fd = -1;
  uint64_t fileSize = 0;
  // Long-lived answers (the event stream) are started by the server, not built as a body.
  bool stream = false;
};

// What the handlers read: the live state the recorder keeps, the history store, the folders
// of the static files. Defined in api.h.
struct Services;
using Handler = Response (*)(const Services&, const Request&);

// A row of the route table: the path it answers and the function that builds the answer.
struct Route {
  std::string_view pattern;  // "/api/v1/ups/{id}/history"; a last "{*}" takes the rest
  Handler handler;
  std::string_view what;  // its line in docs/web-api.md's route table
};

// Every route the service answers, in the order they are tried. The stream is a row too:
// its handler only says so, and the server keeps the connection open.
const std::vector<Route>& Routes();

// The route for `path` and its `{name}` parts, or nullptr.
const Route* Match(std::string_view path, std::map<std::string, std::string, std::less<>>& params);

// Answers every route without a handler of its own.
Response ErrorResponse(int status, std::string_view message);

}  // namespace trvx::web
