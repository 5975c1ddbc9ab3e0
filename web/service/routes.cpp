/*
 * Maps a request path to its handler. Match() tries the table's patterns from top to bottom, and
 * the first that fits fills the parameters, which a handler reads back through Param().
 * ErrorResponse() builds the JSON body for failures.
 */
#include "web/service/routes.h"

#include "web/service/api.h"
#include "web/service/json_writer.h"
#include "web/service/strings_route.h"

namespace trvx::web {

// The view points into this request and is valid only as long as it. A parameter present but empty
// gives an empty view, which differs from nullopt; Param() does not make that distinction.
std::optional<std::string_view> Request::Query(std::string_view name) const {
  const auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::string_view Request::Param(std::string_view name) const {
  const auto it = params.find(name);
  return it == params.end() ? std::string_view() : std::string_view(it->second);
}

// Order matters: "/{*}" fits every path that starts with a slash, so a row placed after it would
// not be reached. The table is static, which keeps the pointers returned by Match() valid.
const std::vector<Route>& Routes() {
  static const std::vector<Route> kRoutes = {
      {"/api/v1/ups", &UpsRoute, "the entries and their current state"},
      {"/api/v1/ups/{id}/history", &HistoryRoute,
       "one entry's readings over a time range, from the fitting tier"},
      {"/api/v1/outages", &OutagesRoute, "spells on battery"},
      {"/api/v1/events", &EventsRoute, "events-log lines"},
      {"/api/v1/energy", &EnergyRoute, "energy drawn per hour, day or month"},
      {"/api/v1/stream", &StreamRoute,
       "Server-Sent Events: each pass's state, each events-log line, the recorder's attachment"},
      // The dashboard's own texts: its handler lives with the pages' part of the service.
      {"/api/v1/strings", &StringsRoute,
       "the dashboard's texts in a language (served by the dashboard's part of the table)"},
      {"/metrics", &MetricsRoute, "Prometheus text format"},
      {"/dygraphs/{*}", &DygraphsRoute,
       "the plotting library, from `/usr/share/javascript/dygraphs`"},
      {"/{*}", &PageRoute, "the dashboard pages (`index.html` for `/`) from the pages folder"},
  };
  return kRoutes;
}

namespace {

// Matches one pattern segment by segment; `{name}` takes one non-empty segment, a last
// `{*}` the rest of the path (possibly empty) as the parameter "*".
bool MatchPattern(std::string_view pattern, std::string_view path,
                  std::map<std::string, std::string, std::less<>>& params) {
  // Collected apart, so a pattern that fails halfway leaves the caller's params untouched.
  std::map<std::string, std::string, std::less<>> found;
  size_t p = 0, q = 0;
  while (p < pattern.size()) {
    // Recognised only as the very end of the pattern. "/dygraphs/" gives an empty rest here, while
    // "/dygraphs" lacks the slash and falls through to "/{*}".
    if (pattern.substr(p) == "{*}") {
      found["*"] = std::string(path.substr(q));
      params = std::move(found);
      return true;
    }
    if (pattern[p] == '{') {
      const size_t close = pattern.find('}', p);
      // The segment ends at the next slash or at the path's end. For "/api/v1/ups/7/history" it
      // runs from 12 to 13, so id is "7"; an empty segment, as in "/api/v1/ups//history", is
      // refused.
      const size_t end = std::min(path.find('/', q), path.size());
      if (close == std::string_view::npos || end == q) return false;
      found[std::string(pattern.substr(p + 1, close - p - 1))] =
          std::string(path.substr(q, end - q));
      p = close + 1;
      q = end;
      continue;
    }
    if (q >= path.size() || pattern[p] != path[q]) return false;
    ++p;
    ++q;
  }
  // Path left over means no match: "/api/v1/ups/7" does not fit "/api/v1/ups".
  if (q != path.size()) return false;
  params = std::move(found);
  return true;
}

}  // namespace

const Route* Match(std::string_view path, std::map<std::string, std::string, std::less<>>& params) {
  for (const Route& r : Routes()) {
    if (MatchPattern(r.pattern, path, params)) return &r;
  }
  return nullptr;
}

Response ErrorResponse(int status, std::string_view message) {
  Response r;
  r.status = status;
  JsonWriter w;
  w.BeginObject();
  w.Key("error");
  w.String(message);
  w.EndObject();
  r.body = w.Take();
  return r;
}

}  // namespace trvx::web
