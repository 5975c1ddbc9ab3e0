#include "web/service/api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "common/readings.h"
#include "web/history/store.h"
#include "web/service/csv_writer.h"
#include "web/service/json_writer.h"

namespace trvx::web {

namespace {

constexpr int64_t kDayMs = int64_t{24} * 3600 * 1000;

bool WantsCsv(const Request& r, Response& error) {
  const auto f = r.Query("format");
  if (!f || *f == "json") return false;
  if (*f == "csv") return true;
  error = ErrorResponse(400, "format: json or csv");
  return false;
}

bool ParseInt(std::string_view text, int64_t& out) {
  if (text.empty()) return false;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

// `name` as an integer in [lo, hi], `fallback` when absent; false with the answer in `error`.
bool IntParam(const Request& r, std::string_view name, int64_t lo, int64_t hi, int64_t fallback,
              int64_t& out, Response& error) {
  const auto v = r.Query(name);
  if (!v) {
    out = fallback;
    return true;
  }
  if (!ParseInt(*v, out) || out < lo || out > hi) {
    error = ErrorResponse(400, std::string(name) + ": a whole number from " + std::to_string(lo) +
                                   " to " + std::to_string(hi));
    return false;
  }
  return true;
}

// `from` and `to` in milliseconds; `span` is how far back `from` goes by default.
bool RangeParams(const Services& s, const Request& r, int64_t span, int64_t& from, int64_t& to,
                 Response& error) {
  constexpr int64_t kLatest = int64_t{1} << 52;  // beyond any date a UPS will see
  if (!IntParam(r, "to", 0, kLatest, s.nowMs(), to, error)) return false;
  if (!IntParam(r, "from", 0, kLatest, std::max<int64_t>(0, to - span), from, error)) {
    return false;
  }
  if (from > to) {
    error = ErrorResponse(400, "from: after to");
    return false;
  }
  if (to - from > kMaxRangeMs) {
    error = ErrorResponse(416, "the range spans more than 11 years");
    return false;
  }
  return true;
}

// The entry key an `ups` parameter names, or empty for all; false for one that is no id.
bool UpsParam(const Request& r, std::string& key, Response& error) {
  const auto v = r.Query("ups");
  key.clear();
  if (!v) return true;
  int64_t id = 0;
  if (!ParseInt(*v, id) || id < 0 || id > 0xFFFFFFFFll) {
    error = ErrorResponse(400, "ups: not an entry's id");
    return false;
  }
  key = std::to_string(id);
  return true;
}

int64_t IdOf(const std::string& key) {
  int64_t id = 0;
  return ParseInt(key, id) ? id : -1;
}

Response Json(std::string body) {
  Response r;
  r.body = std::move(body);
  return r;
}

Response Csv(std::string body) {
  Response r;
  r.contentType = "text/csv; charset=utf-8";
  r.body = std::move(body);
  return r;
}

void OptionalInt(JsonWriter& w, int64_t v) { v < 0 ? w.Null() : w.Int(v); }
void OptionalInt(CsvWriter& w, int64_t v) { v < 0 ? w.Empty() : w.Int(v); }

// The readings of an entry, and the client's own countdown, in the store's series order.
template <class F>
void ForEachSeriesValue(const Readings& readings, int32_t shutdownLeft, F&& f) {
  ForEachReading(
      [&](const auto& field) { f(field.name, static_cast<int64_t>(readings.*field.member)); });
  f(std::string_view("nShutdownLeft"), static_cast<int64_t>(shutdownLeft));
}

const char* const kUpsTextColumns[] = {"id",           "address", "ipAddress", "location",
                                       "manufacturer", "model",   "version",   "state",
                                       "stateText",    "event",   "updated"};

}  // namespace

std::optional<double> ReadingValue(std::string_view name, int64_t raw) {
  if (raw < 0) return std::nullopt;
  const bool tenths = name == "wBatteryVoltage" || name == "wInputVoltage" ||
                      name == "wOutputVoltage" || name == "wOutputCurrent";
  return tenths ? static_cast<double>(raw) / 10.0 : static_cast<double>(raw);
}

std::vector<LiveEntry> ShownEntries(const Services& s, const LiveState::View& view) {
  if (view.stateSeq != 0 || s.store == nullptr) return view.entries;
  // Nothing seen since the service started: what the store kept last.
  std::vector<LiveEntry> out;
  for (const history::EntrySummary& e : s.store->Entries()) {
    if (e.lastTime == 0) continue;
    LiveEntry l;
    l.id = static_cast<uint32_t>(std::max<int64_t>(0, IdOf(e.info.key)));
    l.updatedMs = e.lastTime * 1000;
    l.report.address = e.info.name;
    l.report.location = e.info.location;
    l.report.fromClient = true;
    l.report.state = e.last.state;
    l.report.readings = e.last.readings;
    l.report.nShutdownLeft = e.last.shutdownLeft;
    out.push_back(std::move(l));
  }
  return out;
}

std::string StateJson(const LiveState::View& view, const std::vector<LiveEntry>& entries,
                      int64_t nowMs) {
  JsonWriter w;
  w.BeginObject();
  w.Key("time");
  w.Int(nowMs);
  w.Key("attached");
  w.Bool(view.attached);
  w.Key("ups");
  w.BeginArray();
  for (const LiveEntry& e : entries) {
    const status::UpsReport& u = e.report;
    w.BeginObject();
    w.Key("id");
    w.Int(e.id);
    for (const auto& [k, v] : {std::pair{"address", &u.address}, {"ipAddress", &u.ipAddress}}) {
      w.Key(k);
      w.String(*v);
    }
    w.Key("local");
    w.Bool(u.local);
    w.Key("polling");
    w.Bool(e.polling);
    for (const auto& [k, v] : {std::pair{"location", &u.location},
                               {"manufacturer", &u.manufacturer},
                               {"model", &u.model},
                               {"version", &u.version}}) {
      w.Key(k);
      w.String(*v);
    }
    w.Key("state");
    w.Int(u.state);
    w.Key("stateText");
    w.String(status::StateText(u.state));
    w.Key("event");
    w.Int(e.event);
    w.Key("canAutoRestart");
    w.Bool(e.canAutoRestart);
    w.Key("canSwitchOff");
    w.Bool(e.canSwitchOff);
    w.Key("updated");
    w.Int(e.updatedMs);
    w.Key("readings");
    w.BeginObject();
    ForEachSeriesValue(u.readings, static_cast<int32_t>(u.nShutdownLeft),
                       [&](std::string_view name, int64_t raw) {
                         w.Key(name);
                         w.OptionalNumber(ReadingValue(name, raw), 1);
                       });
    w.EndObject();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

std::string EventJson(const LiveEvent& e) {
  JsonWriter w;
  w.BeginObject();
  w.Key("time");
  w.Int(e.timeMs);
  w.Key("ups");
  w.Int(e.ups);
  w.Key("state");
  w.Int(e.state);
  w.Key("code");
  w.Int(e.code);
  w.Key("text");
  w.String(e.text);
  w.Key("stored");
  w.String(e.stored);
  w.EndObject();
  return w.Take();
}

Response UpsRoute(const Services& s, const Request& r) {
  Response error;
  const bool csv = WantsCsv(r, error);
  if (error.status != 200) return error;
  const auto view = s.live->Current();
  const std::vector<LiveEntry> entries = ShownEntries(s, *view);
  if (!csv) return Json(StateJson(*view, entries, s.nowMs()));
  CsvWriter w;
  for (const char* c : kUpsTextColumns) w.Text(c);
  ForEachSeriesValue(Readings{}, 0, [&](std::string_view name, int64_t) { w.Text(name); });
  w.EndRow();
  for (const LiveEntry& e : entries) {
    const status::UpsReport& u = e.report;
    w.Int(e.id);
    for (const std::string* t :
         {&u.address, &u.ipAddress, &u.location, &u.manufacturer, &u.model, &u.version}) {
      w.Text(*t);
    }
    w.Int(u.state);
    w.Text(status::StateText(u.state));
    w.Int(e.event);
    w.Int(e.updatedMs);
    ForEachSeriesValue(
        u.readings, static_cast<int32_t>(u.nShutdownLeft),
        [&](std::string_view name, int64_t raw) { w.OptionalNumber(ReadingValue(name, raw), 1); });
    w.EndRow();
  }
  return Csv(w.Take());
}

Response HistoryRoute(const Services& s, const Request& r) {
  Response error;
  const bool csv = WantsCsv(r, error);
  if (error.status != 200) return error;
  int64_t id = 0;
  if (!ParseInt(r.Param("id"), id) || id < 0 || id > 0xFFFFFFFFll) {
    return ErrorResponse(404, "no such UPS");
  }
  int64_t from = 0, to = 0, points = 0;
  if (!RangeParams(s, r, kDayMs, from, to, error) ||
      !IntParam(r, "points", 1, kMaxPoints, kDefaultPoints, points, error)) {
    return error;
  }
  const std::string key = std::to_string(id);
  bool known = false;
  for (const history::EntrySummary& e : s.store->Entries()) known = known || e.info.key == key;
  if (!known) return ErrorResponse(404, "no such UPS");
  const history::History h =
      s.store->Query(key, from / 1000, (to + 999) / 1000, static_cast<size_t>(points));
  // Single samples carry one figure per reading; rows of several carry three.
  const bool raw = std::all_of(h.rows.begin(), h.rows.end(),
                               [](const history::HistoryRow& row) { return row.samples <= 1; });
  static const char* const kTier[] = {"raw", "minute", "hour"};
  static const int64_t kStep[] = {0, 60'000, 3'600'000};
  const auto tier = static_cast<size_t>(h.tier);

  std::vector<std::string> columns = {"t", "span", "samples", "state", "states"};
  for (size_t i = 0; i < history::kSeriesCount; ++i) {
    const std::string name(history::SeriesName(i));
    if (raw) {
      columns.push_back(name);
    } else {
      for (const char* part : {".min", ".avg", ".max"}) columns.push_back(name + part);
    }
  }
  auto writeRow = [&](auto& w, const history::HistoryRow& row) {
    w.Int(row.time * 1000);
    w.Int(int64_t{row.seconds} * 1000);
    w.Int(row.samples);
    w.Int(row.state);
    w.Int(row.stateMask);
    for (size_t i = 0; i < history::kSeriesCount; ++i) {
      const std::string_view name = history::SeriesName(i);
      const history::Stat& st = row.series[i];
      if (raw) {
        w.OptionalNumber(ReadingValue(name, st.avg), 1);
      } else {
        for (int32_t v : {st.min, st.avg, st.max}) w.OptionalNumber(ReadingValue(name, v), 1);
      }
    }
  };
  if (csv) {
    CsvWriter w;
    for (const std::string& c : columns) w.Text(c);
    w.EndRow();
    for (const history::HistoryRow& row : h.rows) {
      writeRow(w, row);
      w.EndRow();
    }
    return Csv(w.Take());
  }
  JsonWriter w;
  w.BeginObject();
  w.Key("id");
  w.Int(id);
  w.Key("from");
  w.Int(from);
  w.Key("to");
  w.Int(to);
  w.Key("tier");
  w.String(kTier[tier]);
  w.Key("step");
  w.Int(kStep[tier]);
  w.Key("columns");
  w.BeginArray();
  for (const std::string& c : columns) w.String(c);
  w.EndArray();
  w.Key("rows");
  w.BeginArray();
  for (const history::HistoryRow& row : h.rows) {
    w.BeginArray();
    writeRow(w, row);
    w.EndArray();
  }
  w.EndArray();
  w.Key("gaps");
  w.BeginArray();
  for (const auto& [start, end] : s.store->Gaps(from / 1000, (to + 999) / 1000)) {
    w.BeginArray();
    w.Int(start * 1000);
    w.Int(end == 0 ? to : end * 1000);
    w.EndArray();
  }
  w.EndArray();
  w.EndObject();
  return Json(w.Take());
}

Response OutagesRoute(const Services& s, const Request& r) {
  Response error;
  const bool csv = WantsCsv(r, error);
  std::string key;
  int64_t from = 0, to = 0, limit = 0;
  if (error.status != 200 || !UpsParam(r, key, error) ||
      !RangeParams(s, r, kMaxRangeMs, from, to, error) ||
      !IntParam(r, "limit", 1, kMaxPoints, kDefaultLimit, limit, error)) {
    return error;
  }
  std::vector<history::Outage> all = s.store->Outages(key, from / 1000, (to + 999) / 1000);
  const size_t skip = all.size() > static_cast<size_t>(limit) ? all.size() - limit : 0;
  auto writeOutage = [](auto& w, const history::Outage& o, bool named) {
    auto key = [&](const char* k) {
      if constexpr (std::is_same_v<std::decay_t<decltype(w)>, JsonWriter>) {
        if (named) w.Key(k);
      }
    };
    key("ups");
    w.Int(IdOf(o.key));
    key("start");
    w.Int(o.start * 1000);
    key("end");
    w.Int(o.end * 1000);
    key("duration");
    w.Int(o.seconds);
    key("lowestInputVoltage");
    w.OptionalNumber(ReadingValue("wInputVoltage", o.lowestInputVoltage), 1);
    key("autonomyStart");
    OptionalInt(w, o.autonomyStart);
    key("autonomyEnd");
    OptionalInt(w, o.autonomyEnd);
    key("highestLoad");
    OptionalInt(w, o.highestLoad);
    key("energy");
    w.Number(o.energyWh, 1);
    key("outcome");
    if constexpr (std::is_same_v<std::decay_t<decltype(w)>, JsonWriter>) {
      w.String(history::OutcomeName(o.outcome));
    } else {
      w.Text(history::OutcomeName(o.outcome));
    }
  };
  if (csv) {
    CsvWriter w;
    for (const char* c : {"ups", "start", "end", "duration", "lowestInputVoltage", "autonomyStart",
                          "autonomyEnd", "highestLoad", "energy", "outcome"}) {
      w.Text(c);
    }
    w.EndRow();
    for (size_t i = skip; i < all.size(); ++i) {
      writeOutage(w, all[i], false);
      w.EndRow();
    }
    return Csv(w.Take());
  }
  JsonWriter w;
  w.BeginObject();
  w.Key("outages");
  w.BeginArray();
  for (size_t i = skip; i < all.size(); ++i) {
    w.BeginObject();
    writeOutage(w, all[i], true);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return Json(w.Take());
}

Response EventsRoute(const Services& s, const Request& r) {
  Response error;
  const bool csv = WantsCsv(r, error);
  std::string key;
  int64_t from = 0, to = 0, limit = 0;
  if (error.status != 200 || !UpsParam(r, key, error) ||
      !RangeParams(s, r, kMaxRangeMs, from, to, error) ||
      !IntParam(r, "limit", 1, kMaxPoints, kDefaultLimit, limit, error)) {
    return error;
  }
  history::EventFilter filter;
  if (!key.empty()) filter.key = key;
  filter.limit = static_cast<size_t>(limit);
  const std::vector<history::StoredEvent> events =
      s.store->Events(from / 1000, (to + 999) / 1000, filter);
  if (csv) {
    CsvWriter w;
    for (const char* c : {"time", "ups", "state", "code", "text", "stored"}) w.Text(c);
    w.EndRow();
    for (const history::StoredEvent& e : events) {
      w.Int(e.event.time * 1000);
      w.Int(IdOf(e.key));
      w.Int(e.event.state);
      w.Int(e.event.code);
      w.Text(e.event.text);
      w.Text(e.event.stored);
      w.EndRow();
    }
    return Csv(w.Take());
  }
  JsonWriter w;
  w.BeginObject();
  w.Key("events");
  w.BeginArray();
  for (const history::StoredEvent& e : events) {
    LiveEvent l{e.event.time * 1000, static_cast<uint32_t>(std::max<int64_t>(0, IdOf(e.key))),
                e.event.state,       e.event.code,
                e.event.text,        e.event.stored};
    w.Raw(EventJson(l));
  }
  w.EndArray();
  w.EndObject();
  return Json(w.Take());
}

Response EnergyRoute(const Services& s, const Request& r) {
  Response error;
  const bool csv = WantsCsv(r, error);
  std::string key;
  int64_t from = 0, to = 0;
  if (error.status != 200 || !UpsParam(r, key, error) ||
      !RangeParams(s, r, 31 * kDayMs, from, to, error)) {
    return error;
  }
  const std::string_view period = r.Query("period").value_or("day");
  history::EnergyStep step = history::EnergyStep::kDay;
  if (period == "hour") {
    step = history::EnergyStep::kHour;
  } else if (period == "month") {
    step = history::EnergyStep::kMonth;
  } else if (period != "day") {
    return ErrorResponse(400, "period: hour, day or month");
  }
  std::vector<std::string> keys;
  if (!key.empty()) {
    keys.push_back(key);
  } else {
    for (const history::EntrySummary& e : s.store->Entries()) keys.push_back(e.info.key);
  }
  CsvWriter c;
  JsonWriter w;
  if (csv) {
    for (const char* h : {"ups", "start", "energy", "covered", "estimate"}) c.Text(h);
    c.EndRow();
  } else {
    w.BeginObject();
    w.Key("period");
    w.String(period);
    w.Key("energy");
    w.BeginArray();
  }
  for (const std::string& k : keys) {
    for (const history::EnergyRow& e : s.store->Energy(k, from / 1000, (to + 999) / 1000, step)) {
      if (csv) {
        c.Int(IdOf(k));
        c.Int(e.time * 1000);
        c.Number(e.wattHours, 1);
        c.Int(e.coveredSeconds);
        c.Text(e.estimate ? "true" : "false");
        c.EndRow();
        continue;
      }
      w.BeginObject();
      w.Key("ups");
      w.Int(IdOf(k));
      w.Key("start");
      w.Int(e.time * 1000);
      w.Key("energy");
      w.Number(e.wattHours, 1);
      w.Key("covered");
      w.Int(e.coveredSeconds);
      w.Key("estimate");
      w.Bool(e.estimate);
      w.EndObject();
    }
  }
  if (csv) return Csv(c.Take());
  w.EndArray();
  w.EndObject();
  return Json(w.Take());
}

Response StreamRoute(const Services&, const Request&) {
  Response r;
  r.contentType = "text/event-stream; charset=utf-8";
  r.stream = true;
  return r;
}

Response MetricsRoute(const Services& s, const Request&) {
  const auto view = s.live->Current();
  std::vector<status::UpsReport> reports;
  for (const LiveEntry& e : ShownEntries(s, *view)) reports.push_back(e.report);
  Response r;
  r.contentType = "text/plain; version=0.0.4; charset=utf-8";
  r.body = status::FormatPrometheus(reports);
  r.body +=
      "# HELP tarvex_web_attached 1 while the recorder is attached to the client\n"
      "# TYPE tarvex_web_attached gauge\n"
      "tarvex_web_attached " +
      std::string(view->attached ? "1" : "0") + "\n";
  return r;
}

std::string_view ContentTypeOf(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [ext, type] : kTypes) {
    if (name.size() > ext.size() && name.substr(name.size() - ext.size()) == ext) return type;
  }
  return "application/octet-stream";
}

int OpenBelow(const std::string& root, std::string_view relative, uint64_t& size, int& status) {
  status = 404;
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  // Component by component, none of them a link, a hidden name or a step up.
  size_t pos = 0;
  int fd = -1;
  while (true) {
    const size_t slash = relative.find('/', pos);
    const std::string part(
        relative.substr(pos, slash == std::string_view::npos ? slash : slash - pos));
    if (part.empty() || part.front() == '.' || part.find('\0') != std::string::npos) {
      status = part.empty() ? 404 : 403;
      ::close(dir);
      return -1;
    }
    const bool last = slash == std::string_view::npos;
    const int next =
        ::openat(dir, part.c_str(),
                 O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (last ? 0 : O_DIRECTORY));
    const int err = errno;
    ::close(dir);
    if (next < 0) {
      status = err == ELOOP || err == ENOTDIR ? 403 : 404;
      return -1;
    }
    if (last) {
      fd = next;
      break;
    }
    dir = next;
    pos = slash + 1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    status = 403;
    return -1;
  }
  // Back to blocking reads for the server.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  size = static_cast<uint64_t>(st.st_size);
  status = 200;
  return fd;
}

namespace {

Response FileResponse(const std::string& root, std::string_view relative) {
  Response r;
  uint64_t size = 0;
  int status = 404;
  const int fd = OpenBelow(root, relative, size, status);
  if (fd < 0) return ErrorResponse(status, status == 403 ? "not served" : "no such file");
  r.fd = fd;
  r.fileSize = size;
  r.contentType = std::string(ContentTypeOf(relative));
  r.headers.emplace_back("Cache-Control", "max-age=300");
  return r;
}

}  // namespace

Response DygraphsRoute(const Services& s, const Request& r) {
  return FileResponse(s.dygraphsDir, r.Param("*"));
}

Response PageRoute(const Services& s, const Request& r) {
  const std::string_view rest = r.Param("*");
  return FileResponse(s.pagesDir, rest.empty() ? std::string_view("index.html") : rest);
}

}  // namespace trvx::web
