/*
 * Builds the answers of the web API and of the static pages: each route function turns a Request
 * and the shared Services into a Response. Parameters are checked first, and an error Response
 * whose status is still 200 means that nothing was wrong. Current values come from the live state,
 * or from the store until the first live state arrives; history, outages, events and energy come
 * from the store. The list routes describe their rows in column tables that one writer turns into
 * JSON or CSV, so both formats stay in step. Files are opened one path component at a time and
 * handed on as open descriptors.
 */
#include "web/service/api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <span>

#include "common/readings.h"
#include "web/history/store.h"
#include "web/service/csv_writer.h"
#include "web/service/json_writer.h"

namespace trvx::web {

namespace {

constexpr int64_t kDayMs = int64_t{24} * 3600 * 1000;

// False means JSON as well as a bad format, so callers must look at error.status before they use
// the result.
bool WantsCsv(const Request& r, Response& error) {
  const auto f = r.Query("format");
  if (!f || *f == "json") return false;
  if (*f == "csv") return true;
  error = ErrorResponse(400, "format: json or csv");
  return false;
}

// The whole text has to be the number: "12x" stops before the end, "+5" and " 5" do not start one,
// and a value too large for 64 bits sets `ec`. `out` may already be changed when this returns
// false, as with "12x".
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
    // The fallback is not checked against lo and hi; that is up to the caller.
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
  // At 2^52 milliseconds, rounding up by 999 and converting to seconds and back stay far from the
  // 64-bit limit, and a JSON reader that keeps numbers as doubles still holds the value exactly.
  constexpr int64_t kLatest = int64_t{1} << 52;  // beyond any date a UPS will see
  // `to` has to be read first, because the default of `from` is counted back from it. The clamp
  // keeps that default from going negative: to=1000 with a span of a day gives from=0.
  if (!IntParam(r, "to", 0, kLatest, s.nowMs(), to, error)) return false;
  if (!IntParam(r, "from", 0, kLatest, std::max<int64_t>(0, to - span), from, error)) {
    return false;
  }
  if (from > to) {
    error = ErrorResponse(400, "from: after to");
    return false;
  }
  // A span of exactly kMaxRangeMs passes, which matters because outages and events use it as their
  // default.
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
  // Entry ids are 32-bit unsigned numbers, so anything outside 0 to 4294967295 is refused.
  if (!ParseInt(*v, id) || id < 0 || id > 0xFFFFFFFFll) {
    error = ErrorResponse(400, "ups: not an entry's id");
    return false;
  }
  // Written back from the number, so "007" becomes "7" and matches the store's spelling of the
  // key.
  key = std::to_string(id);
  return true;
}

// -1 marks a key that is not a number. Callers that put the result into an unsigned id clamp it to
// 0 first.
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

// The readings of an entry, and the client's own countdown, in the store's series order.
template <class F>
void ForEachSeriesValue(const Readings& readings, int32_t shutdownLeft, F&& f) {
  // Calls `f` once per reading with the raw number, then once for the countdown. CSV headers and
  // rows are both produced by this walk, so their columns line up.
  ForEachReading(
      [&](const auto& field) { f(field.name, static_cast<int64_t>(readings.*field.member)); });
  f(std::string_view("nShutdownLeft"), static_cast<int64_t>(shutdownLeft));
}

// The order must match the cells UpsRoute writes by hand before the readings; a column added here
// needs its cell there, at the same place.
const char* const kUpsTextColumns[] = {"id",           "address", "ipAddress", "location",
                                       "manufacturer", "model",   "version",   "state",
                                       "stateText",    "event",   "updated"};

// What the list answers ask alike: the format, the entry (`ups`, every one when absent), the
// range (by default `span` back from now) and, for those that take one, the number of rows.
// `error` holds the answer to give instead when its status is not 200.
struct ListQuery {
  Response error;
  bool csv = false;
  std::string key;
  int64_t from = 0, to = 0, limit = 0;

  // The range in the store's seconds, with every millisecond of it inside.
  int64_t FromSeconds() const { return from / 1000; }
  // Rounds up where FromSeconds rounds down: a range from 1500 to 2500 ms asks the store for
  // seconds 1 to 3.
  int64_t ToSeconds() const { return (to + 999) / 1000; }
};

// Checks stop at the first failure, so `error` holds the answer for that parameter and later
// fields keep their defaults. Without `limited` the limit stays 0 and must not be used.
ListQuery ParseListQuery(const Services& s, const Request& r, int64_t span, bool limited) {
  ListQuery q;
  q.csv = WantsCsv(r, q.error);
  if (q.error.status == 200 && UpsParam(r, q.key, q.error) &&
      RangeParams(s, r, span, q.from, q.to, q.error) && limited) {
    // The result can be ignored, since a failure is already recorded in q.error, which the routes
    // check.
    IntParam(r, "limit", 1, kMaxPoints, kDefaultLimit, q.limit, q.error);
  }
  return q;
}

// The fields of one row as either format writes them: members of a JSON object, named after
// their columns, or the cells of a CSV line, whose header names the columns once.
class FieldOut {
 public:
  explicit FieldOut(JsonWriter& w) : json_(&w) {}
  explicit FieldOut(CsvWriter& w) : csv_(&w) {}

  void Name(std::string_view column) {
    // Nothing to do for CSV, where the ListOut constructor has already written the names as the
    // header line.
    if (json_) json_->Key(column);
  }
  void Int(int64_t v) { json_ ? json_->Int(v) : csv_->Int(v); }
  // Below 0, the client's special values: null, or an empty cell.
  void OptionalInt(int64_t v) { v < 0 ? (json_ ? json_->Null() : csv_->Empty()) : Int(v); }
  void Number(double v, int decimals) {
    json_ ? json_->Number(v, decimals) : csv_->Number(v, decimals);
  }
  void OptionalNumber(const std::optional<double>& v, int decimals) {
    json_ ? json_->OptionalNumber(v, decimals) : csv_->OptionalNumber(v, decimals);
  }
  void Text(std::string_view v) { json_ ? json_->String(v) : csv_->Text(v); }
  // A spreadsheet has no truth values: the words, as JSON spells them.
  void Bool(bool v) { json_ ? json_->Bool(v) : csv_->Text(v ? "true" : "false"); }

 private:
  // Exactly one of the two is set, by the constructor chosen; the methods branch on json_ and
  // otherwise use csv_ unchecked.
  JsonWriter* json_ = nullptr;
  CsvWriter* csv_ = nullptr;
};

// One column of a list answer: its name, and how a row's field is written.
template <class Row>
struct Column {
  const char* name;
  // A plain function pointer, so the lambdas in the tables cannot capture anything; all they need
  // must come in through the row.
  void (*write)(FieldOut&, const Row&);
};

template <class Row>
void WriteFields(FieldOut& out, std::span<const Column<Row>> columns, const Row& row) {
  // Table order is output order, and the name goes before the value because a JSON member needs
  // its key first.
  for (const Column<Row>& c : columns) {
    out.Name(c.name);
    c.write(out, row);
  }
}

// A list answer written row by row through its column table: a CSV header line and a line a
// row, or a JSON object whose array `member` holds an object a row, after the members `head`
// writes.
template <class Row>
class ListOut {
 public:
  // Output starts right here, and `head` is called during construction, so it may refer to the
  // caller's locals. It runs for JSON only. The column table is kept as a span, not copied, and
  // has to outlive this object.
  ListOut(bool csv, std::span<const Column<Row>> columns, std::string_view member,
          const std::function<void(JsonWriter&)>& head = {})
      : csv_(csv), columns_(columns) {
    if (csv_) {
      for (const Column<Row>& c : columns_) c_.Text(c.name);
      c_.EndRow();
      return;
    }
    j_.BeginObject();
    if (head) head(j_);
    j_.Key(member);
    j_.BeginArray();
  }

  void Add(const Row& row) {
    if (csv_) {
      FieldOut out(c_);
      WriteFields(out, columns_, row);
      c_.EndRow();
      return;
    }
    j_.BeginObject();
    FieldOut out(j_);
    WriteFields(out, columns_, row);
    j_.EndObject();
  }

  // Closes what the constructor opened, so it is called once, after the last Add. Without rows the
  // answer is a lone header line or an empty array.
  Response Take() {
    if (csv_) return Csv(c_.Take());
    j_.EndArray();
    j_.EndObject();
    return Json(j_.Take());
  }

 private:
  bool csv_;
  std::span<const Column<Row>> columns_;
  CsvWriter c_;
  JsonWriter j_;
};

// The store counts in seconds and the API in milliseconds, so start and end are multiplied by 1000
// (1700000000 becomes 1700000000000). The duration stays in seconds.
const Column<history::Outage> kOutageColumns[] = {
    {"ups", [](FieldOut& f, const history::Outage& o) { f.Int(IdOf(o.key)); }},
    {"start", [](FieldOut& f, const history::Outage& o) { f.Int(o.start * 1000); }},
    {"end", [](FieldOut& f, const history::Outage& o) { f.Int(o.end * 1000); }},
    {"duration", [](FieldOut& f, const history::Outage& o) { f.Int(o.seconds); }},
    {"lowestInputVoltage",
     [](FieldOut& f, const history::Outage& o) {
       // Goes through the input voltage's scaling, so a raw 2285 is written as 228.5 and a
       // negative value as null or an empty cell.
       f.OptionalNumber(ReadingValue("wInputVoltage", o.lowestInputVoltage), 1);
     }},
    {"autonomyStart",
     [](FieldOut& f, const history::Outage& o) { f.OptionalInt(o.autonomyStart); }},
    {"autonomyEnd", [](FieldOut& f, const history::Outage& o) { f.OptionalInt(o.autonomyEnd); }},
    {"highestLoad", [](FieldOut& f, const history::Outage& o) { f.OptionalInt(o.highestLoad); }},
    {"energy", [](FieldOut& f, const history::Outage& o) { f.Number(o.energyWh, 1); }},
    {"outcome",
     [](FieldOut& f, const history::Outage& o) { f.Text(history::OutcomeName(o.outcome)); }},
};

// The stream's `log` event and a row of /api/v1/events alike.
const Column<LiveEvent> kEventColumns[] = {
    {"time", [](FieldOut& f, const LiveEvent& e) { f.Int(e.timeMs); }},
    {"ups", [](FieldOut& f, const LiveEvent& e) { f.Int(e.ups); }},
    {"state", [](FieldOut& f, const LiveEvent& e) { f.Int(e.state); }},
    {"code", [](FieldOut& f, const LiveEvent& e) { f.Int(e.code); }},
    {"text", [](FieldOut& f, const LiveEvent& e) { f.Text(e.text); }},
    {"stored", [](FieldOut& f, const LiveEvent& e) { f.Text(e.stored); }},
};

// An energy row with the entry it belongs to.
struct EnergyLine {
  int64_t ups;
  // A reference, not a copy: the line may be used only while the store's row is alive. EnergyRoute
  // keeps to this by adding each line inside the loop over the rows.
  const history::EnergyRow& row;
};

const Column<EnergyLine> kEnergyColumns[] = {
    {"ups", [](FieldOut& f, const EnergyLine& e) { f.Int(e.ups); }},
    {"start", [](FieldOut& f, const EnergyLine& e) { f.Int(e.row.time * 1000); }},
    {"energy", [](FieldOut& f, const EnergyLine& e) { f.Number(e.row.wattHours, 1); }},
    {"covered", [](FieldOut& f, const EnergyLine& e) { f.Int(e.row.coveredSeconds); }},
    {"estimate", [](FieldOut& f, const EnergyLine& e) { f.Bool(e.row.estimate); }},
};

}  // namespace

// A negative raw value means that there is no reading. The three voltages and the output current
// are held in tenths, so 2301 becomes 230.1; other readings are passed on unscaled. A new reading
// kept in tenths has to be named here, or it will be shown ten times too large.
std::optional<double> ReadingValue(std::string_view name, int64_t raw) {
  if (raw < 0) return std::nullopt;
  const bool tenths = name == "wBatteryVoltage" || name == "wInputVoltage" ||
                      name == "wOutputVoltage" || name == "wOutputCurrent";
  return tenths ? static_cast<double>(raw) / 10.0 : static_cast<double>(raw);
}

// A nonzero stateSeq means that live state has arrived, and then the view is used even if its list
// is empty. Otherwise each entry is rebuilt from the store's last sample; fields not copied here,
// such as the model or the IP address, keep their defaults.
std::vector<LiveEntry> ShownEntries(const Services& s, const LiveState::View& view) {
  if (view.stateSeq != 0 || s.store == nullptr) return view.entries;
  // Nothing seen since the service started: what the store kept last.
  std::vector<LiveEntry> out;
  for (const history::EntrySummary& e : s.store->Entries()) {
    // No sample was ever kept for this entry, so there is nothing to show.
    if (e.lastTime == 0) continue;
    LiveEntry l;
    // Without the clamp, the -1 of a key that is not a number would wrap to 4294967295 in the
    // unsigned id.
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
    // The pairs point at the strings instead of copying them. The first one spells out std::pair
    // so that the list's element type can be deduced; the others follow it.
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
    // Values without a reading are written as null, not left out, so each entry has the same
    // members.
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
  FieldOut out(w);
  // The row type is spelled out because it cannot be deduced from an array that still has to
  // convert to a span.
  WriteFields<LiveEvent>(out, kEventColumns, e);
  w.EndObject();
  return w.Take();
}

Response UpsRoute(const Services& s, const Request& r) {
  Response error;
  const bool csv = WantsCsv(r, error);
  if (error.status != 200) return error;
  // Taken once and used for the whole answer, so that `attached` and the entries come from the
  // same view.
  const auto view = s.live->Current();
  const std::vector<LiveEntry> entries = ShownEntries(s, *view);
  if (!csv) return Json(StateJson(*view, entries, s.nowMs()));
  CsvWriter w;
  for (const char* c : kUpsTextColumns) w.Text(c);
  // Only the names matter here: default readings are walked to get the header in the same order as
  // the rows below.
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
  // The id is part of the path, so a malformed one is answered as a missing resource, not as a bad
  // parameter.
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
  // Checked on its own because an empty query result cannot tell an unknown entry from one without
  // samples in the range.
  for (const history::EntrySummary& e : s.store->Entries()) known = known || e.info.key == key;
  if (!known) return ErrorResponse(404, "no such UPS");
  const history::History h =
      s.store->Query(key, from / 1000, (to + 999) / 1000, static_cast<size_t>(points));
  // Single samples carry one figure per reading; rows of several carry three.
  const bool raw = std::all_of(h.rows.begin(), h.rows.end(),
                               [](const history::HistoryRow& row) { return row.samples <= 1; });
  // Both tables are indexed by the store's tier value, so they must keep its order, and a new tier
  // needs an entry in each. The steps are in milliseconds, with 0 for raw samples, which have no
  // fixed step.
  static const char* const kTier[] = {"raw", "minute", "hour"};
  static const int64_t kStep[] = {0, 60'000, 3'600'000};
  const auto tier = static_cast<size_t>(h.tier);

  // The layout follows the rows, not the tier: if no row covers more than one sample, each series
  // gets one column, otherwise three, such as "wInputVoltage.min", ".avg" and ".max". An empty
  // result counts as raw. writeRow has to produce its cells in exactly this order.
  std::vector<std::string> columns = {"t", "span", "samples", "state", "states"};
  for (size_t i = 0; i < history::kSeriesCount; ++i) {
    const std::string name(history::SeriesName(i));
    if (raw) {
      columns.push_back(name);
    } else {
      for (const char* part : {".min", ".avg", ".max"}) columns.push_back(name + part);
    }
  }
  // Generic over the writer, as both offer the same calls used here. The caller frames the row:
  // EndRow for CSV, an array for JSON.
  auto writeRow = [&](auto& w, const history::HistoryRow& row) {
    w.Int(row.time * 1000);
    // Widened to 64 bits before the multiplication, so a long span in milliseconds cannot
    // overflow.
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
    // Rows are bare arrays, read by position against `columns`, which spares repeating the names
    // in every row.
    w.BeginArray();
    writeRow(w, row);
    w.EndArray();
  }
  w.EndArray();
  w.Key("gaps");
  w.BeginArray();
  // Gaps are given in JSON only; the CSV answer has returned above and has no place for them.
  for (const auto& [start, end] : s.store->Gaps(from / 1000, (to + 999) / 1000)) {
    w.BeginArray();
    w.Int(start * 1000);
    // An end of 0 marks a gap that is still open; it is drawn up to the end of the requested
    // range.
    w.Int(end == 0 ? to : end * 1000);
    w.EndArray();
  }
  w.EndArray();
  w.EndObject();
  return Json(w.Take());
}

Response OutagesRoute(const Services& s, const Request& r) {
  const ListQuery q = ParseListQuery(s, r, kMaxRangeMs, true);
  if (q.error.status != 200) return q.error;
  // The store call takes no limit, so the cut is made afterwards: 120 outages with limit=100 skip
  // the first 20. This relies on the store returning the oldest first.
  const std::vector<history::Outage> all = s.store->Outages(q.key, q.FromSeconds(), q.ToSeconds());
  // The latest `limit` of them.
  const size_t skip = all.size() > static_cast<size_t>(q.limit) ? all.size() - q.limit : 0;
  ListOut<history::Outage> out(q.csv, kOutageColumns, "outages");
  for (size_t i = skip; i < all.size(); ++i) out.Add(all[i]);
  return out.Take();
}

Response EventsRoute(const Services& s, const Request& r) {
  const ListQuery q = ParseListQuery(s, r, kMaxRangeMs, true);
  if (q.error.status != 200) return q.error;
  history::EventFilter filter;
  if (!q.key.empty()) filter.key = q.key;
  // Unlike for outages, the limit is handed to the store, so no rows are cut here.
  filter.limit = static_cast<size_t>(q.limit);
  ListOut<LiveEvent> out(q.csv, kEventColumns, "events");
  for (const history::StoredEvent& e : s.store->Events(q.FromSeconds(), q.ToSeconds(), filter)) {
    // Filled by position, so the order has to follow the fields of LiveEvent; the time goes from
    // seconds to milliseconds.
    out.Add({e.event.time * 1000, static_cast<uint32_t>(std::max<int64_t>(0, IdOf(e.key))),
             e.event.state, e.event.code, e.event.text, e.event.stored});
  }
  return out.Take();
}

Response EnergyRoute(const Services& s, const Request& r) {
  // Covers the last 31 days by default and takes no `limit`, so q.limit is not used here.
  const ListQuery q = ParseListQuery(s, r, 31 * kDayMs, false);
  if (q.error.status != 200) return q.error;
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
  if (!q.key.empty()) {
    keys.push_back(q.key);
  } else {
    for (const history::EntrySummary& e : s.store->Entries()) keys.push_back(e.info.key);
  }
  ListOut<EnergyLine> out(q.csv, kEnergyColumns, "energy", [&](JsonWriter& w) {
    w.Key("period");
    w.String(period);
  });
  // Rows come out entry by entry, not merged by time; a reader tells them apart by the `ups`
  // column.
  for (const std::string& k : keys) {
    for (const history::EnergyRow& e : s.store->Energy(k, q.FromSeconds(), q.ToSeconds(), step)) {
      out.Add({IdOf(k), e});
    }
  }
  return out.Take();
}

Response StreamRoute(const Services&, const Request&) {
  Response r;
  r.contentType = "text/event-stream; charset=utf-8";
  // No body is set: the flag alone marks this answer as an open-ended event stream.
  r.stream = true;
  return r;
}

Response MetricsRoute(const Services& s, const Request&) {
  const auto view = s.live->Current();
  std::vector<status::UpsReport> reports;
  // Through ShownEntries these may be the store's last values instead of live ones; the gauge
  // appended below tells whether the recorder is attached.
  for (const LiveEntry& e : ShownEntries(s, *view)) reports.push_back(e.report);
  Response r;
  r.contentType = "text/plain; version=0.0.4; charset=utf-8";
  r.body = status::FormatPrometheus(reports);
  // Appended directly, so the text before it has to end with a newline for this to start a line of
  // its own.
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
    // A case-sensitive match on the end of the name: "app.js.map" is JSON and "APP.JS" falls
    // through to the default. A name that is nothing but the extension does not match.
    if (name.size() > ext.size() && name.substr(name.size() - ext.size()) == ext) return type;
  }
  return "application/octet-stream";
}

// Returns a descriptor the caller has to close, or -1 with 403 or 404 in `status`. At each step
// only one directory is held open, and it is closed on every way out. The root itself may be a
// link, since it comes from the settings and is opened without O_NOFOLLOW.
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
    // An empty part comes from "a//b", a trailing slash or an empty path. The leading dot covers
    // "." and ".." as well as hidden names. A zero byte would end the name early for openat, which
    // would then open something other than what was checked.
    if (part.empty() || part.front() == '.' || part.find('\0') != std::string::npos) {
      status = part.empty() ? 404 : 403;
      ::close(dir);
      return -1;
    }
    const bool last = slash == std::string_view::npos;
    // Relative to the directory already open, so renaming a parent meanwhile cannot lead
    // elsewhere. O_NONBLOCK keeps the open from hanging on a named pipe without a writer, before
    // fstat can refuse it.
    const int next =
        ::openat(dir, part.c_str(),
                 O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (last ? 0 : O_DIRECTORY));
    // Saved at once, because close may overwrite errno.
    const int err = errno;
    ::close(dir);
    if (next < 0) {
      // ELOOP is a link as the last component; ENOTDIR is a link or a file where a directory was
      // needed. Other failures, missing permission among them, look like a missing file.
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
  // A directory or a pipe can be opened as the last component too, so the type is checked on the
  // descriptor itself, which cannot be swapped in between.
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
  // The open descriptor leaves with the Response and is not closed here; whoever sends the answer
  // takes it over.
  r.fd = fd;
  r.fileSize = size;
  r.contentType = std::string(ContentTypeOf(relative));
  r.headers.emplace_back("Cache-Control", "max-age=300");
  return r;
}

}  // namespace

Response DygraphsRoute(const Services& s, const Request& r) {
  // An empty rest is not replaced by a default page here, so OpenBelow answers it with 404.
  return FileResponse(s.dygraphsDir, r.Param("*"));
}

Response PageRoute(const Services& s, const Request& r) {
  const std::string_view rest = r.Param("*");
  // Only an empty path means the index page; "sub/" ends in an empty component and gets a 404.
  return FileResponse(s.pagesDir, rest.empty() ? std::string_view("index.html") : rest);
}

}  // namespace trvx::web
