// Every row of trvx-config's setting tables shows and sets its own stored field through the
// tool's command line, on files in a temporary folder: a row added with a parser that writes
// the wrong field, refuses a good value or is missing from `show` fails here.
#include "tools/config/setting_keys.h"

#include <sys/stat.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <functional>

#include <gtest/gtest.h>

#include "platform/registry_store.h"
#include "tests/tools/config/tool_fixture.h"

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

}  // namespace
}  // namespace trvx
