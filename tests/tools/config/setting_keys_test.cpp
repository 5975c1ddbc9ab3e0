// Every row of trvx-config's setting tables shows and sets its own stored field through the
// tool's command line, on files in a temporary folder: a row added with a parser that writes
// the wrong field, refuses a good value or is missing from `show` fails here.
#include "tools/config/setting_keys.h"

#include <sys/stat.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/registry_store.h"
#include "tests/tools/config/tool_fixture.h"
#include "tools/config/config_tool.h"

namespace trvx {
namespace {

class SettingKeysTest : public test::ConfigToolFixture {
 protected:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "setting-keys-test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    (void)app;
    ASSERT_TRUE(dir_.isValid());
    for (const char* sub : {"server", "client"}) {
      const std::string folder = dir_.filePath(sub).toStdString();
      ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
      ASSERT_TRUE(registry_.SetString(
          platform::kProductKey, std::string(sub) == "server" ? "sUpsServerPath" : "sUpsClientPath",
          folder));
    }
  }

  QJsonObject Json(std::vector<std::string> args) {
    args.push_back("--json");
    EXPECT_EQ(Tool(args), 0) << err_.str();
    return QJsonDocument::fromJson(QByteArray::fromStdString(out_.str())).object();
  }
  QJsonObject Event() {
    return Json({"client", "event", "show", "mains-failure"})["events"].toArray()[0].toObject();
  }

  static std::string Text(const QJsonObject& o) { return QJsonDocument(o).toJson().toStdString(); }

  // A value other than `now` that the setting takes, in the tool's words, and how `show
  // --json` then gives it.
  static std::pair<std::string, QJsonValue> Another(const QJsonValue& now) {
    if (now.isBool()) return {now.toBool() ? "off" : "on", !now.toBool()};
    if (now.isDouble()) {
      const qint64 n = now.toInteger() == 0 ? 7 : now.toInteger() + 1;
      return {std::to_string(n), n};
    }
    const QString s = now.toString();
    if (s == "on" || s == "off") return {s == "on" ? "off" : "on", s == "on" ? "off" : "on"};
    if (s == "pl" || s == "en") return {s == "pl" ? "en" : "pl", s == "pl" ? "en" : "pl"};
    bool digits = false;
    const int n = s.toInt(&digits);
    if (digits) return {std::to_string(n + 1), QString::number(n + 1)};
    return {"x" + s.toStdString() + "y", "x" + s + "y"};
  }

  // Sets `key` to another value and expects exactly `member` of `show` to change to it.
  void RoundTrip(const std::vector<std::string>& set, const std::string& key, const QString& member,
                 const std::function<QJsonObject()>& show) {
    SCOPED_TRACE(key);
    QJsonObject before = show();
    ASSERT_TRUE(before.contains(member)) << "not in show: " << key;
    const auto [typed, shown] = Another(before[member]);
    std::vector<std::string> args = set;
    args.push_back(key + "=" + typed);
    ASSERT_EQ(Tool(args), 0) << err_.str();
    before[member] = shown;
    EXPECT_EQ(Text(show()), Text(before));
  }
};

TEST_F(SettingKeysTest, EveryEventSettingShowsAndSetsItsOwnField) {
  ASSERT_EQ(Tool({"client", "ups", "add", "192.0.2.7"}), 0) << err_.str();  // local: all open
  ASSERT_EQ(Tool({"client", "event", "set", "mains-failure", "log=on", "warn=on", "run=on",
                  "program=/bin/true", "mail=on", "mail-to=a@example.org", "smtp=example.org",
                  "mail-from=ups", "subject=UPS", "shutdown=on"}),
            0)
      << err_.str();
  QStringList keys;
  for (const config_tool::EventSettingKey& k : config_tool::EventSettingKeys()) {
    keys << k.key;
    if (!k.box)
      RoundTrip({"client", "event", "set", "mains-failure"}, k.key, k.key,
                [this] { return Event(); });
  }
  // The boxes last: a box turned off closes its settings.
  for (const config_tool::EventSettingKey& k : config_tool::EventSettingKeys()) {
    if (k.box)
      RoundTrip({"client", "event", "set", "mains-failure"}, k.key, k.key,
                [this] { return Event(); });
  }
  keys << "event";
  keys.sort();
  EXPECT_EQ(Event().keys(), keys) << "show lists every row and nothing else";
}

TEST_F(SettingKeysTest, EveryClientSettingShowsAndSetsItsOwnField) {
  auto show = [this] { return Json({"client", "show"}); };
  ASSERT_EQ(Tool({"client", "ups", "add", "192.0.2.7"}), 0) << err_.str();  // the file exists
  for (const config_tool::ClientSettingKey& k : config_tool::ClientSettingKeys()) {
    if (k.set != nullptr) {
      RoundTrip({"client", "set"}, k.key, k.json, show);
    } else {
      const std::string before = show()[k.json].toVariant().toString().toStdString();
      EXPECT_EQ(Tool({"client", "set", std::string(k.key) + "=x"}), 1);
      EXPECT_NE(err_.str().find(k.notHere), std::string::npos) << err_.str();
      EXPECT_EQ(show()[k.json].toVariant().toString().toStdString(), before);
    }
    ASSERT_EQ(Tool({"client", "show"}), 0);
    EXPECT_NE(out_.str().find(std::string("  ") + k.label + ":"), std::string::npos) << out_.str();
  }
}

TEST_F(SettingKeysTest, EveryServerSettingShowsAndSetsItsOwnField) {
  // The port first to simulation, so that simulation=on/off then has a port to leave.
  ASSERT_EQ(Tool({"server", "set", "port=simulation"}), 0) << err_.str();
  for (const config_tool::ServerSettingKey& k : config_tool::ServerSettingKeys()) {
    SCOPED_TRACE(k.key);
    const std::string key = k.key;
    if (key == "port" || key == "simulation") continue;
    RoundTrip({"server", "set"}, key, k.json, [this] { return Json({"server", "show"}); });
    ASSERT_EQ(Tool({"server", "show"}), 0);
    EXPECT_NE(out_.str().find(std::string("  ") + k.label + ":"), std::string::npos) << out_.str();
  }
  // The port's values depend on the serial devices present: simulation is the one that is
  // always there, and it is both rows' value.
  EXPECT_EQ(Json({"server", "show"})["port"].toInteger(), 0);
  EXPECT_TRUE(Json({"server", "show"})["simulation"].toBool());
  EXPECT_EQ(Tool({"server", "set", "simulation=off"}), 1);
  EXPECT_NE(err_.str().find("needs a serial port"), std::string::npos) << err_.str();
  EXPECT_EQ(Tool({"server", "set", "nonsense=1"}), 1);
  EXPECT_NE(err_.str().find("(port, location, language, simulation, require-keys)"), std::string::npos)
      << err_.str();
}

// The keys `set` takes, in the table's order.
template <class Row>
std::vector<std::string> SettableKeys(std::span<const Row> rows) {
  std::vector<std::string> keys;
  for (const Row& r : rows) {
    if (r.set != nullptr) keys.push_back(r.key);
  }
  return keys;
}

// Each word once, in alphabetical order.
std::vector<std::string> Sorted(std::vector<std::string> words) {
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  return words;
}

// The text from the line that starts with `start` up to the next line that starts like one
// of its neighbours (`next`), which is where its command's description ends.
std::string Block(const std::string& text, const std::string& start, const std::string& next) {
  const size_t from = text.find(start);
  if (from == std::string::npos) return {};
  const size_t to = text.find(next, from + start.size());
  return text.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// Every match of the regular expression's first group, in order.
std::vector<std::string> Matches(const std::string& text, const std::string& pattern) {
  std::vector<std::string> out;
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it) {
    out.push_back((*it)[1].str());
  }
  return out;
}

// What describes the settings besides `show` (checked above): the usage lines of `--help` and
// the manual page name exactly the rows `set` takes, so a setting added to a table, or left
// in the text after its row went, fails here.
TEST_F(SettingKeysTest, HelpAndTheManualNameEveryRowAndNothingElse) {
  ASSERT_EQ(Tool({"--help"}), 0);
  EXPECT_EQ(out_.str(), config_tool::UsageText());
  const std::string help = out_.str();
  const std::string serverUsage = Block(help, "  server set ", "\n  c");
  const std::string clientUsage = Block(help, "  client set ", "\n  client p");
  EXPECT_EQ(Matches(serverUsage, R"(\[([a-z-]+)=)"), SettableKeys(config_tool::ServerSettingKeys()))
      << help;
  EXPECT_EQ(Matches(clientUsage, R"(\[([a-z-]+)=)"), SettableKeys(config_tool::ClientSettingKeys()))
      << help;
  for (const std::string& line : Matches(help, "([^\n]*)\n")) {
    EXPECT_LE(line.size(), 90u) << line;
  }

  std::ifstream file(TRVX_CONFIG_MAN);
  ASSERT_TRUE(file) << TRVX_CONFIG_MAN;
  std::stringstream read;
  read << file.rdbuf();
  const std::string man = read.str();
  // An entry of the manual ends where the next command's entry begins; the keys of the
  // events are its first paragraph's words in bold (under the command line itself).
  const std::string serverMan = Block(man, "*server set*", "\n*");
  const std::string clientMan = Block(man, "*client set*", "\n*");
  const std::string eventEntry = Block(man, "*client event set*", "\n\n");
  const std::string eventMan =
      eventEntry.substr(std::min(eventEntry.find('\n'), eventEntry.size()));
  EXPECT_EQ(Sorted(Matches(serverMan, R"(\*([a-z-]+)\*=)")),
            Sorted(SettableKeys(config_tool::ServerSettingKeys())))
      << serverMan;
  EXPECT_EQ(Sorted(Matches(clientMan, R"(\*([a-z-]+)\*=)")),
            Sorted(SettableKeys(config_tool::ClientSettingKeys())))
      << clientMan;
  std::vector<std::string> eventKeys;
  for (const config_tool::EventSettingKey& k : config_tool::EventSettingKeys()) {
    eventKeys.push_back(k.key);
  }
  EXPECT_EQ(Sorted(Matches(eventMan, R"(\*([a-z-]+)\*)")), Sorted(eventKeys)) << eventMan;
}

}  // namespace
}  // namespace trvx
