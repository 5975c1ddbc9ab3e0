// The web service's API over real HTTP on loopback, with a real history store behind it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/web/service/http_client.h"
#include "tests/web/service/web_test_util.h"

namespace trvx::web::test {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// RFC 4180, as a spreadsheet reads it.
Rows ParseCsv(const std::string& text) {
  // Starting with one empty row keeps rows.back() valid from the first character on.
  Rows rows(1);
  std::string field;
  bool quoted = false, inField = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // A doubled quote has to be tested before the closing quote: "a""b" in quotes gives a"b, and
      // the extra ++i steps over the second mark.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
      // Within quotes, commas and line breaks are plain field text, which is how a location
      // holding a CR or LF stays in one cell.
      continue;
    }
    // A quote opens a quoted field only as the field's first character. inField stays true after
    // the closing quote, until the next comma or CRLF clears it.
    if (c == '"' && !inField) {
      quoted = inField = true;
    } else if (c == ',') {
      rows.back().push_back(field);
      field.clear();
      inField = false;
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      // Only CR followed by LF ends a row. A lone CR or LF falls through to the last branch and
      // becomes part of the field, so rows ended any other way fail the row counts in the tests.
      rows.back().push_back(field);
      field.clear();
      inField = false;
      rows.emplace_back();
      ++i;
    } else {
      field += c;
      inField = true;
    }
  }
  // The CRLF after the last record has opened one more row, which is dropped here. Empty text
  // therefore gives no rows at all.
  if (rows.back().empty()) rows.pop_back();
  return rows;
}

// Reports a parse error without stopping the test. The object is then empty, so the caller's own
// lookups find nothing and fail as well. The body is cut to 300 characters to keep the log
// readable.
QJsonObject JsonOf(const HttpAnswer& a) {
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(a.body), &error);
  EXPECT_EQ(error.error, QJsonParseError::NoError) << a.body.substr(0, 300);
  return doc.object();
}

// A value that is missing or not a string comes out as an empty string, so a number sent where
// text is expected fails the comparison.
std::string Text(const QJsonValue& v) { return v.toString().toStdString(); }

// Runs the API against one UPS that is known in two places: the history store has four minutes of
// samples and two events under the key "1", and the live state has an entry with id 1. Both are
// filled before the server starts, so the first request already finds them. The tests then ask
// over HTTP and compare the answers with the seeded figures; some go on to change the live state
// or replace the server.
class WebApiTest : public WebServerFixture {
 protected:
  static constexpr int64_t kStart = kNow - 3600;  // the seeded hour's first sample

  void SetUp() override {
    WebServerFixture::SetUp();
    // A fatal assertion leaves only the function it stands in, so a failed base SetUp has to be
    // noticed here before its store is used.
    if (HasFatalFailure()) return;
    Seed();
    LiveEntry e;
    e.id = 1;
    e.event = 1;
    e.updatedMs = kNow * 1000;
    e.report.address = "10.0.0.5";
    e.report.location = kHostileLocation;
    e.report.model = "Guard\n1500";
    e.report.state = 1;
    e.report.readings = Battery(true, 0);
    // This live countdown is set apart from the stored ones, which run down from 600; the UPS
    // answer must give back 587.
    e.report.nShutdownLeft = 587;
    live_.SetAttached(true, kNow * 1000);
    live_.SetEntries({e}, kNow * 1000);
    ASSERT_NO_FATAL_FAILURE(Serve());
  }

  // Voltages and the current are in tenths: 2301 is answered as 230.1 and 17 as 1.7, while load,
  // power and autonomy are whole numbers. The -1 countdown means no value and is answered as null,
  // or as an empty CSV cell. `second` counts from the start of the battery spell and is ignored on
  // mains.
  static Readings Battery(bool onBattery, int second) {
    Readings r;
    r.nBatteryCondition = 0;
    r.nBatteryLow = 0;
    r.wBatteryVoltage = 270;
    r.wInputVoltage = onBattery ? 0 : 2301;
    r.wOutputCurrent = 17;
    // The load is 40 in the first minute on battery and 41 in the second (119 / 60 = 1), which
    // gives the outage its highest load of 41.
    r.wLoad = onBattery ? 40 + second / 60 : 40;
    r.dwOutputPower = 400;
    r.nStatus = onBattery ? 1 : 0;
    r.wOutputVoltage = 2300;
    // Falls by one every four seconds, from 100 at second 0 to 71 at second 119, so the outage
    // must end with less autonomy than it began with.
    r.dwAutonomy = onBattery ? 100 - second / 4 : 100;
    r.wDiagnostic = 0;
    r.lSwitchOffCountdown = -1;
    return r;
  }

  // Four minutes: on mains, two minutes on battery, on mains again; two events.
  void Seed() {
    // The key "1" is the number the API paths use, as in /ups/1/history, and matches the id of the
    // live entry.
    const history::EntryInfo info{"1", "10.0.0.5", kHostileLocation};
    for (int i = 0; i < 240; ++i) {
      // Samples 60 to 179 are on battery. Sample 180 is the first on mains again and closes the
      // outage; the two events below carry the times of samples 60 and 180.
      const bool onBattery = i >= 60 && i < 180;
      history::Sample s;
      s.time = kStart + i;
      s.state = onBattery ? 1 : 0;
      s.readings = Battery(onBattery, i - 60);
      // On mains -3 stands for no countdown, which the history answers as null. On battery it runs
      // down by one a second: sample 90 holds 600 - 30 = 570.
      s.shutdownLeft = onBattery ? 600 - (i - 60) : -3;
      store_->AddSample(info, s);
    }
    store_->AddEvent(
        info, {kStart + 60, 1, 1, "11:01 - " + kHostileLocation + ": Mains failure", "0000000111"});
    store_->AddEvent(info, {kStart + 180, 0, 0, "11:03 - Mains present", "0000000100"});
    // Commits the samples and events, so the range queries made through the API can find them.
    ASSERT_TRUE(store_->Flush());
  }

  HttpAnswer Ask(const std::string& path, const HttpOptions& o = {}) {
    return Get(base_ + path, o);
  }
};

TEST_F(WebApiTest, UpsAnswerKeepsEveryUpsTextAsDataInJsonAndCsv) {
  const HttpAnswer a = Ask("/api/v1/ups");
  ASSERT_EQ(a.status, 200) << a.error;
  EXPECT_EQ(a.Header("content-type"), "application/json; charset=utf-8");
  // Nothing of the text can end a string, open markup or split a line.
  EXPECT_EQ(a.body.find("<script"), std::string::npos) << a.body;
  // The seeded texts hold line breaks, so this passes only if they are escaped and the JSON itself
  // is written on one line.
  EXPECT_EQ(a.body.find_first_of("\r\n"), std::string::npos) << a.body;
  const QJsonObject o = JsonOf(a);
  EXPECT_TRUE(o["attached"].toBool());
  ASSERT_EQ(o["ups"].toArray().size(), 1);
  const QJsonObject u = o["ups"].toArray()[0].toObject();
  EXPECT_EQ(Text(u["location"]), kHostileLocation);
  EXPECT_EQ(Text(u["model"]), "Guard\n1500");
  EXPECT_EQ(u["id"].toInt(), 1);
  EXPECT_EQ(Text(u["stateText"]), "On battery");
  const QJsonObject r = u["readings"].toObject();
  EXPECT_DOUBLE_EQ(r["wInputVoltage"].toDouble(), 0.0);
  EXPECT_DOUBLE_EQ(r["wOutputVoltage"].toDouble(), 230.0);
  EXPECT_DOUBLE_EQ(r["wOutputCurrent"].toDouble(), 1.7);
  EXPECT_EQ(r["dwOutputPower"].toInt(), 400);
  EXPECT_TRUE(r["lSwitchOffCountdown"].isNull());
  EXPECT_EQ(r["nShutdownLeft"].toInt(), 587);

  const HttpAnswer c = Ask("/api/v1/ups?format=csv");
  ASSERT_EQ(c.status, 200);
  EXPECT_EQ(c.Header("content-type"), "text/csv; charset=utf-8");
  const Rows rows = ParseCsv(c.body);
  ASSERT_EQ(rows.size(), 2u) << c.body;
  // The header and the data row must be equally long, because col() takes a position from the
  // first and uses it in the second.
  ASSERT_EQ(rows[0].size(), rows[1].size());
  // The name has to be in the header: for an unknown one this gives the header's size, which is
  // past the last cell.
  const auto col = [&](const char* name) {
    return std::find(rows[0].begin(), rows[0].end(), name) - rows[0].begin();
  };
  // A formula is never one: the spreadsheet reads the text behind a quote mark.
  EXPECT_EQ(rows[1][col("location")], "'" + kHostileLocation);
  EXPECT_EQ(rows[1][col("wOutputCurrent")], "1.7");
  EXPECT_EQ(rows[1][col("lSwitchOffCountdown")], "");
}

TEST_F(WebApiTest, HistoryComesFromTheFittingTierWithinThePointsAndRefusesBadRanges) {
  // Times in the API are milliseconds, those in the store seconds. Both ends belong to the range,
  // so 0 to 239 covers the 240 samples.
  const std::string range =
      "from=" + std::to_string(kStart * 1000) + "&to=" + std::to_string((kStart + 239) * 1000);
  {
    const HttpAnswer a = Ask("/api/v1/ups/1/history?" + range);
    ASSERT_EQ(a.status, 200) << a.body;
    const QJsonObject o = JsonOf(a);
    EXPECT_EQ(Text(o["tier"]), "raw");
    const QJsonArray columns = o["columns"].toArray();
    const QJsonArray rows = o["rows"].toArray();
    ASSERT_EQ(rows.size(), 240);
    for (const QJsonValue& row : rows) ASSERT_EQ(row.toArray().size(), columns.size());
    // Finds a cell by its column name, so the test doesn't depend on the order of columns. An
    // unknown name fails the test and gives null.
    const auto at = [&](int row, const char* name) {
      for (int i = 0; i < columns.size(); ++i) {
        if (columns[i].toString() == name) return QJsonValue(rows[row].toArray()[i]);
      }
      ADD_FAILURE() << "no column " << name;
      return QJsonValue();
    };
    // toInteger reads 64 bits; toInt would not hold wall time in milliseconds.
    EXPECT_EQ(at(0, "t").toInteger(), kStart * 1000);
    EXPECT_EQ(at(0, "state").toInt(), 0);
    EXPECT_EQ(at(90, "state").toInt(), 1);
    EXPECT_DOUBLE_EQ(at(0, "wInputVoltage").toDouble(), 230.1);
    EXPECT_DOUBLE_EQ(at(90, "wInputVoltage").toDouble(), 0.0);
    EXPECT_TRUE(at(0, "nShutdownLeft").isNull()) << "no countdown running";
    EXPECT_EQ(at(90, "nShutdownLeft").toInt(), 570);
  }
  {
    const HttpAnswer a = Ask("/api/v1/ups/1/history?" + range + "&points=10");
    ASSERT_EQ(a.status, 200);
    const QJsonObject o = JsonOf(a);
    // The points are an upper bound, not an exact count: 240 samples in at most ten rows means
    // some rows cover 24 seconds or more.
    EXPECT_LE(o["rows"].toArray().size(), 10);
    EXPECT_GT(o["rows"].toArray().size(), 0);
    // Merged rows carry the three figures of every reading.
    EXPECT_TRUE(o["columns"].toArray().contains(QJsonValue("wLoad.max")));
  }
  {
    const HttpAnswer a = Ask("/api/v1/ups/1/history?" + range + "&format=csv");
    ASSERT_EQ(a.status, 200);
    const Rows rows = ParseCsv(a.body);
    ASSERT_EQ(rows.size(), 241u);
    EXPECT_EQ(rows[0][0], "t");
    for (const auto& row : rows) ASSERT_EQ(row.size(), rows[0].size());
  }
  struct Case {
    std::string query;
    long status;
  };
  // Malformed or out-of-bounds parameters give 400, a range too wide to answer 416, and an unknown
  // UPS or path 404. A UPS number in the path that is no number, or is too big for 32 bits, counts
  // as unknown, while the same mistake in the ups parameter of /outages is a bad request.
  const Case cases[] = {
      {"/api/v1/ups/1/history?from=abc", 400},
      {"/api/v1/ups/1/history?from=2000&to=1000", 400},
      {"/api/v1/ups/1/history?points=0", 400},
      {"/api/v1/ups/1/history?points=10001", 400},
      {"/api/v1/ups/1/history?points=-5", 400},
      {"/api/v1/ups/1/history?from=1e3", 400},
      {"/api/v1/ups/1/history?from=0&to=" + std::to_string(kNow * 1000), 416},
      {"/api/v1/ups/1/history?format=xml", 400},
      {"/api/v1/ups/2/history", 404},
      {"/api/v1/ups/x/history", 404},
      {"/api/v1/ups/99999999999/history", 404},
      {"/api/v1/outages?ups=abc", 400},
      {"/api/v1/events?limit=0", 400},
      {"/api/v1/energy?period=week", 400},
      {"/api/v1/nothing", 404},
  };
  // A refusal must be JSON with an error text too, so a client can read it the same way as an
  // answer.
  for (const Case& c : cases) {
    const HttpAnswer a = Ask(c.query);
    EXPECT_EQ(a.status, c.status) << c.query << ": " << a.body;
    EXPECT_EQ(a.Header("content-type"), "application/json; charset=utf-8") << c.query;
    EXPECT_TRUE(JsonOf(a)["error"].isString()) << c.query;
  }
}

TEST_F(WebApiTest, OutagesEventsAndEnergyInJsonAndCsv) {
  {
    const HttpAnswer a = Ask("/api/v1/outages");
    ASSERT_EQ(a.status, 200) << a.body;
    const QJsonArray list = JsonOf(a)["outages"].toArray();
    ASSERT_EQ(list.size(), 1) << a.body;
    const QJsonObject o = list[0].toObject();
    EXPECT_EQ(o["ups"].toInt(), 1);
    EXPECT_EQ(o["start"].toInteger(), (kStart + 60) * 1000);
    EXPECT_EQ(Text(o["outcome"]), "mains-returned");
    EXPECT_DOUBLE_EQ(o["lowestInputVoltage"].toDouble(), 0.0);
    EXPECT_EQ(o["autonomyStart"].toInt(), 100);
    EXPECT_LT(o["autonomyEnd"].toInt(), 100);
    EXPECT_EQ(o["highestLoad"].toInt(), 41);
    EXPECT_GT(o["energy"].toDouble(), 10.0);  // 400 W for two minutes: 13.3 Wh
    EXPECT_LT(o["energy"].toDouble(), 15.0);
    const Rows rows = ParseCsv(Ask("/api/v1/outages?format=csv").body);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].back(), "outcome");
    EXPECT_EQ(rows[1].back(), "mains-returned");
  }
  {
    const HttpAnswer a = Ask("/api/v1/events?ups=1");
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.body.find("<script"), std::string::npos);
    const QJsonArray list = JsonOf(a)["events"].toArray();
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0].toObject()["code"].toInt(), 1);
    EXPECT_EQ(Text(list[0].toObject()["text"]), "11:01 - " + kHostileLocation + ": Mains failure");
    EXPECT_EQ(list[1].toObject()["time"].toInteger(), (kStart + 180) * 1000);
    EXPECT_EQ(JsonOf(Ask("/api/v1/events?ups=7"))["events"].toArray().size(), 0);
    EXPECT_EQ(JsonOf(Ask("/api/v1/events?limit=1"))["events"].toArray().size(), 1);
    const Rows rows = ParseCsv(Ask("/api/v1/events?format=csv").body);
    ASSERT_EQ(rows.size(), 3u);
    // This cell begins with a digit, so it comes back without the quote mark put before the
    // location in the UPS table.
    EXPECT_EQ(rows[1][4], "11:01 - " + kHostileLocation + ": Mains failure");
  }
  {
    const HttpAnswer a =
        Ask("/api/v1/energy?period=hour&from=" + std::to_string((kNow - 7200) * 1000));
    ASSERT_EQ(a.status, 200) << a.body;
    // Summed over the rows, because the four minutes may fall on both sides of an hour boundary.
    double total = 0;
    for (const QJsonValue& v : JsonOf(a)["energy"].toArray()) {
      EXPECT_TRUE(v.toObject()["estimate"].toBool());
      total += v.toObject()["energy"].toDouble();
    }
    // 240 samples a second apart have 239 steps between them: 400 W * 239 s / 3600 is about 26.6
    // Wh.
    EXPECT_NEAR(total, 400.0 * 239 / 3600, 1.0);  // four minutes of 400 W
    const Rows rows = ParseCsv(Ask("/api/v1/energy?format=csv&period=day").body);
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"ups", "start", "energy", "covered", "estimate"}));
  }
}

TEST_F(WebApiTest, StreamPushesEachPassEachLogLineAndTheAttachment) {
  std::string received;
  int stage = 0;
  HttpOptions o;
  o.onData = [&](const std::string& piece) {
    // A piece may end in the middle of an event, so the searches run over everything received so
    // far.
    received += piece;
    // The first state event shows that the stream is running; changes made before it could be
    // missed. The stage keeps this from running again, as the first event stays in the collected
    // text.
    if (stage == 0 && received.find("event: state\n") != std::string::npos) {
      stage = 1;
      LiveEntry e;
      e.id = 1;
      e.report.location = "second pass";
      live_.SetEntries({e}, kNow * 1000 + 1000);
      live_.AddEvent({kNow * 1000 + 1000, 1, 2, 2, "line\r\nwith a break", "x"});
      live_.SetAttached(false, kNow * 1000 + 2000);
    }
    // Returning false ends the request, which would otherwise stay open. That happens once the new
    // state, the log line and the attachment have all arrived.
    return !(received.find("second pass") != std::string::npos &&
             received.find("event: log\n") != std::string::npos &&
             received.find("event: attached\n") != std::string::npos);
  };
  const HttpAnswer a = Ask("/api/v1/stream", o);
  EXPECT_EQ(a.status, 200) << a.error;
  EXPECT_EQ(a.Header("content-type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(received.rfind("retry: 3000\n\n", 0), 0u) << received;
  // Every event is one data line of JSON.
  std::regex event("event: (state|log|attached)\ndata: ([^\n]*)\n\n");
  int count = 0;
  // The pattern allows one data line between the event name and the blank line, so an event broken
  // by a raw line feed would not match and would be missing from the count.
  for (auto it = std::sregex_iterator(received.begin(), received.end(), event);
       it != std::sregex_iterator(); ++it) {
    ++count;
    QJsonParseError error{};
    QJsonDocument::fromJson(QByteArray::fromStdString((*it)[2].str()), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << (*it)[2].str();
    if ((*it)[1] == "log")
      EXPECT_NE((*it)[2].str().find("line\\r\\nwith a break"), std::string::npos);
    if ((*it)[1] == "attached")
      EXPECT_NE((*it)[2].str().find("\"attached\":false"), std::string::npos);
  }
  // The state sent at the start, then the second state, the log line and the attachment.
  EXPECT_GE(count, 4) << received;
}

// The Prometheus text format as a scraper reads it: names, labels with their escapes, values.
TEST_F(WebApiTest, MetricsParseWithTheUpsAndLocationLabels) {
  const HttpAnswer a = Ask("/metrics");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  // Group 1 is the name, group 3 the labels without their braces and group 4 the value.
  const std::regex sample(R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? (-?[0-9.]+(e[-+]?[0-9]+)?)$)");
  // The raw string needs its own delimiter because the pattern contains a parenthesis followed by
  // a quote. A backslash is matched together with the character after it, so an escaped quote
  // doesn't end the value.
  const std::regex label(R"re(([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)",?)re");
  std::map<std::string, std::string> states;
  std::istringstream in(a.body);
  std::string line;
  int samples = 0;
  while (std::getline(in, line)) {
    ASSERT_EQ(line.find('\r'), std::string::npos);
    if (line.rfind("# ", 0) == 0) continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, sample)) << line;
    ++samples;
    std::map<std::string, std::string> labels;
    const std::string text = m[3].str();
    for (auto it = std::sregex_iterator(text.begin(), text.end(), label);
         it != std::sregex_iterator(); ++it) {
      std::string v, raw = (*it)[2].str();
      for (size_t i = 0; i < raw.size(); ++i) {
        // Undoes the escapes: a backslash before n is a line feed, before anything else it gives
        // that character. Two backslashes and x0D on the wire become one backslash and x0D, the
        // form expected for the CR below.
        if (raw[i] == '\\' && i + 1 < raw.size()) {
          ++i;
          v += raw[i] == 'n' ? '\n' : raw[i];
        } else {
          v += raw[i];
        }
      }
      labels[(*it)[1].str()] = v;
    }
    // This metric concerns the service, not a UPS, so the label checks below don't apply to it.
    if (m[1] == "tarvex_web_attached") {
      EXPECT_EQ(m[4].str(), "1");
      continue;
    }
    EXPECT_EQ(labels["ups"], "10.0.0.5") << line;
    // The CR shows as its code, the line break as the format's escape.
    std::string expected = kHostileLocation;
    expected.replace(expected.find('\r'), 1, "\\x0D");
    EXPECT_EQ(labels["location"], expected) << line;
    if (m[1] == "tarvex_ups_state") states[labels["ups"]] = m[4].str();
  }
  EXPECT_GT(samples, 5);
  EXPECT_EQ(states["10.0.0.5"], "1");
}

TEST_F(WebApiTest, StaticFilesAreServedReadOnlyWithTheirTypesAndThePolicy) {
  // The server is running already, so these files must be found when they are asked for, not from
  // a list made at its start.
  const std::string pages = services_.pagesDir;
  std::ofstream(pages + "/index.html") << "<!doctype html><title>x</title>";
  std::ofstream(pages + "/app.js") << "export {};";
  std::ofstream(pages + "/.hidden") << "secret";
  std::filesystem::create_directories(pages + "/css");
  std::ofstream(pages + "/css/site.css") << "body{}";
  std::filesystem::create_symlink("/etc/hostname", pages + "/link.txt");
  // Makes /etc/passwd a path inside the pages folder that leads out through a link; the table
  // expects 403 for it.
  std::filesystem::create_directory_symlink("/etc", pages + "/etc");
  struct Case {
    std::string path;
    long status;
    std::string type;
  };
  // An empty type leaves the content type unchecked. The policy and nosniff headers are checked
  // for the refusals as well.
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8"},
      {"/index.html", 200, "text/html; charset=utf-8"},
      {"/app.js", 200, "text/javascript; charset=utf-8"},
      {"/css/site.css", 200, "text/css; charset=utf-8"},
      {"/dygraphs/dygraph.min.js", 200, "text/javascript; charset=utf-8"},
      {"/dygraphs/dygraph.min.css", 200, "text/css; charset=utf-8"},
      {"/.hidden", 403, ""},
      {"/link.txt", 403, ""},
      {"/etc/passwd", 403, ""},
      {"/css", 403, ""},
      {"/missing.html", 404, ""},
      {"/dygraphs/dist/dygraph.min.js", 403, ""},  // "dist" is a link in the package
  };
  for (const Case& c : cases) {
    const HttpAnswer a = Ask(c.path);
    EXPECT_EQ(a.status, c.status) << c.path;
    if (!c.type.empty()) EXPECT_EQ(a.Header("content-type"), c.type) << c.path;
    EXPECT_EQ(a.Header("content-security-policy"),
              "default-src 'self'; base-uri 'none'; frame-ancestors 'none'; form-action 'none'")
        << c.path;
    EXPECT_EQ(a.Header("x-content-type-options"), "nosniff") << c.path;
  }
  EXPECT_EQ(Ask("/app.js").body, "export {};");
  // Steps up, raw and encoded, never leave the folder.
  for (const char* path : {"/../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/css/../.hidden"}) {
    // Sent as raw bytes, since an HTTP client may resolve the steps up before the request leaves
    // it.
    const std::string answer = RawExchange(
        server_->Port(),
        std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.find("root:"), std::string::npos) << path;
    EXPECT_EQ(answer.find("secret"), std::string::npos) << path;
    // Matches any status from 400 to 409, as either a bad request, a refusal or a missing file
    // will do.
    EXPECT_EQ(answer.rfind("HTTP/1.1 40", 0), 0u) << path << ": " << answer.substr(0, 80);
  }
}

TEST_F(WebApiTest, MalformedOversizedAndWritingRequestsAreRefused) {
  struct Case {
    const char* what;
    std::string request;
    std::string statusLine;  // the answer's start; empty: closed without a 2xx
  };
  const std::string bigHeader = "X-Big: " + std::string(40 * 1024, 'a') + "\r\n";
  const std::string bigUrl = "/api/v1/ups?x=" + std::string(40 * 1024, 'a');
  const Case cases[] = {
      {"garbage", "GARBAGE\r\n\r\n", ""},
      {"no version", "GET /api/v1/ups\r\n\r\n", ""},
      {"POST",
       "POST /api/v1/ups HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: "
       "3\r\n\r\nabc",
       "HTTP/1.1 405"},
      {"DELETE", "DELETE /api/v1/ups HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 405"},
      {"GET with a body",
       "GET /api/v1/ups HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: "
       "5\r\n\r\nhello",
       "HTTP/1.1 413"},
      // Refused at its headers: the gigabyte announced is never read.
      {"a huge body",
       "GET /api/v1/ups HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000000\r\n\r\n" +
           std::string(64 * 1024, 'b'),
       "HTTP/1.1 413"},
      {"a chunked body",
       "GET /api/v1/ups HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n",
       "HTTP/1.1 413"},
      {"huge header", "GET /api/v1/ups HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bigHeader + "\r\n",
       "HTTP/1.1 431"},
      {"huge URL", "GET " + bigUrl + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 414"},
      // A name of another site that resolves here is not this computer's own.
      {"a rebound name",
       "GET /api/v1/ups HTTP/1.1\r\nHost: ups.evil.example\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 421"},
      {"a name that begins like ours",
       "GET /api/v1/ups HTTP/1.1\r\nHost: 127.0.0.1.evil.example:8890\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 421"},
      {"no Host at all", "GET /api/v1/ups HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 421"},
  };
  for (const Case& c : cases) {
    const std::string answer = RawExchange(server_->Port(), c.request, 3000);
    // For these requests, closing without a word and answering with an error are both accepted.
    if (c.statusLine.empty()) {
      EXPECT_EQ(answer.find("HTTP/1.1 2"), std::string::npos) << c.what << ": " << answer;
    } else {
      EXPECT_EQ(answer.rfind(c.statusLine, 0), 0u) << c.what << ": " << answer.substr(0, 200);
    }
    // The name of the list in a normal answer must not appear, so a refusal carries no UPS data.
    EXPECT_EQ(answer.find("\"ups\""), std::string::npos) << c.what;
  }
  EXPECT_EQ(Ask("/api/v1/ups").status, 200) << "the service serves on after them";
}

TEST_F(WebApiTest, ConnectionsAreBoundedAndStalledReadersHoldNothingUp) {
  // On loopback every local browser shares one address: the total bounds them, no share of
  // that address does.
  ServerOptions options;
  // The eleven connections opened below go far over the share of two for one address but stay one
  // short of the total of twelve.
  options.maxConnections = 12;
  options.perAddress = 2;
  // The server from SetUp has the default limits, so it is taken down before one with the small
  // limits starts.
  server_.reset();
  ASSERT_NO_FATAL_FAILURE(Serve(options));
  std::vector<int> idle;
  // Uses EXPECT because a fatal assertion cannot stand in a function that returns a value.
  auto open = [&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(server_->Port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
  };
  // Streams that are asked for and never read, and requests never finished.
  const std::string streamRequest = "GET /api/v1/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // Four unread streams and seven unfinished requests leave exactly one of the twelve places free.
  for (int i = 0; i < 11; ++i) {
    idle.push_back(open());
    if (i < 4) {
      ASSERT_EQ(::send(idle.back(), streamRequest.data(), streamRequest.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(streamRequest.size()));
    } else {
      ASSERT_EQ(::send(idle.back(), "GET /api", 8, MSG_NOSIGNAL), 8);
    }
  }
  // connect() returns once the kernel has queued the connection, so the server gets time to accept
  // and count them.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string ups =
      "GET /api/v1/ups HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // This takes the twelfth place and closes after its answer, which frees the place for the idle
  // connection opened next.
  EXPECT_EQ(RawExchange(server_->Port(), ups, 10'000).rfind("HTTP/1.1 200", 0), 0u)
      << "the last free connection is refused to an address that holds many";
  // The total holds, for every loopback address.
  idle.push_back(open());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(RawExchange(server_->Port(), ups, 3000), "") << "a connection beyond the total";
  EXPECT_EQ(RawExchange(server_->Port(), ups, 3000, "127.0.0.1", "127.0.0.3"), "")
      << "a connection beyond the total from another address";
  // The writer of the live state goes on while the stalled streams' buffers fill: every pass
  // carries a large state, none is waited for.
  LiveEntry big;
  big.report.location = std::string(60 * 1024, 'x');
  // 2000 passes of 60 KiB are about 117 MiB for a stream, far more than socket buffers hold. A
  // writer that waited for the stalled readers would hang in this loop.
  for (int pass = 0; pass < 2000; ++pass) live_.SetEntries({big}, kNow * 1000 + pass);
  for (int fd : idle) ::close(fd);
  bool served = false;
  // The server notices the closed connections in its own time, so this tries for about five
  // seconds before giving up.
  for (int i = 0; i < 50 && !served; ++i) {
    served = Ask("/api/v1/ups").status == 200;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(served) << "served again once the connections are gone";
}

}  // namespace
}  // namespace trvx::web::test
