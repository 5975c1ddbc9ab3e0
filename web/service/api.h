#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "web/service/live_state.h"
#include "web/service/routes.h"

namespace history {
class Store;
}

namespace trvx::web {

struct Services {
  const LiveState* live = nullptr;
  const history::Store* store = nullptr;
  std::string pagesDir;            // the dashboard's files
  std::string dygraphsDir;         // the plotting library's files
  std::function<int64_t()> nowMs;  // wall clock, milliseconds
};

// The limits of a query.
inline constexpr int64_t kMaxRangeMs = int64_t{11} * 366 * 24 * 3600 * 1000;
inline constexpr int64_t kMaxPoints = 10'000;
inline constexpr int64_t kDefaultPoints = 2'000;
inline constexpr int64_t kDefaultLimit = 1'000;

// The handlers of the route table (routes.cpp).
Response UpsRoute(const Services& s, const Request& r);
Response HistoryRoute(const Services& s, const Request& r);
Response OutagesRoute(const Services& s, const Request& r);
Response EventsRoute(const Services& s, const Request& r);
Response EnergyRoute(const Services& s, const Request& r);
Response StreamRoute(const Services& s, const Request& r);
Response MetricsRoute(const Services& s, const Request& r);
Response DygraphsRoute(const Services& s, const Request& r);
Response PageRoute(const Services& s, const Request& r);

// The JSON of the present state (the answer of /api/v1/ups, each `state` event of the stream).
std::string StateJson(const LiveState::View& view, const std::vector<LiveEntry>& entries,
                      int64_t nowMs);
// One events-log line as the stream's `log` event carries it.
std::string EventJson(const LiveEvent& event);
// The entries to show: the live ones, or, before the recorder first attached, the last ones
// the store kept.
std::vector<LiveEntry> ShownEntries(const Services& s, const LiveState::View& view);

// A reading's value in its unit (volts, amperes for the tenths), or none for the client's
// special values (below 0).
std::optional<double> ReadingValue(std::string_view name, int64_t raw);

// A file below `root`, opened without following any link on the way; -1 with the status to
// answer (403 refused, 404 missing) in `status`.
int OpenBelow(const std::string& root, std::string_view relative, uint64_t& size, int& status);
// The content type of a file by its name.
std::string_view ContentTypeOf(std::string_view name);

}  // namespace trvx::web
