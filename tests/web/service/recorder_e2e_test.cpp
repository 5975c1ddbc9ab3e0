// The recorder against the real programs: upsim as the UPS, TrvxS, TrvxC -foreground, and
// trvx-web attached to the client's session socket. The mains fail and return, fail again
// and the battery runs low until the client shuts down and ends; the history holds the
// samples, both spells on battery with their outcomes and the events, says once that the
// client went away, and records again when it is back.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <fstream>
#include <regex>
#include <thread>

#include "tests/e2e/e2e_fixture.h"
#include "tests/web/service/http_client.h"

extern char** environ;

namespace trvx::e2e {
namespace {

using web::test::Get;

class RecorderEndToEndTest : public EndToEndTest {
 protected:
  void TearDown() override {
    web_.Stop();
    const std::string errors = web_.Errors();
    for (const char* report :
         {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"}) {
      EXPECT_EQ(errors.find(report), std::string::npos) << "sanitizer report:\n" << errors;
    }
    if (HasFailure()) std::fprintf(stderr, "trvx-web:\n%s\n", errors.c_str());
    EndToEndTest::TearDown();
  }

  void StartWeb() {
    const std::string dir = install.Dir() + "/web";
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string var = *e;
      if (var.rfind("NOTIFY_SOCKET=", 0) != 0 && var.rfind("STATE_DIRECTORY=", 0) != 0) {
        env.push_back(var);
      }
    }
    ASSERT_TRUE(web_.Start(
        {TRVX_WEB_PROGRAM, "--settings", "/dev/null", "--state", dir + "/state", "--port", "0",
         "--pages", dir, "--session-socket", install.Dir() + "/run/tarvex/trvxc.session"},
        env, "/", install.Dir() + "/web.out", install.Dir() + "/web.err"));
    const std::regex serving("serving http://127\\.0\\.0\\.1:([0-9]+)/");
    ASSERT_TRUE(WaitFor(
        [&] {
          std::smatch m;
          const std::string errors = web_.Errors();
          if (!std::regex_search(errors, m, serving)) return false;
          base_ = "http://127.0.0.1:" + m[1].str();
          return true;
        },
        Deadline(seconds(20))))
        << web_.Errors();
  }

  QJsonObject Json(const std::string& path) {
    const web::test::HttpAnswer a = Get(base_ + path);
    return QJsonDocument::fromJson(QByteArray::fromStdString(a.body)).object();
  }
  bool Attached() {
    const QJsonObject o = Json("/api/v1/ups");
    return o["attached"].toBool() && o["ups"].toArray().size() == 1;
  }
  // The codes of the events the store has committed, oldest first.
  std::vector<int> EventCodes() {
    std::vector<int> codes;
    for (const QJsonValue& v : Json("/api/v1/events")["events"].toArray()) {
      codes.push_back(v.toObject()["code"].toInt());
    }
    return codes;
  }
  std::vector<std::string> Outcomes() {
    std::vector<std::string> out;
    for (const QJsonValue& v : Json("/api/v1/outages")["outages"].toArray()) {
      out.push_back(v.toObject()["outcome"].toString().toStdString());
    }
    return out;
  }
  size_t JournalCount(const std::string& text) {
    const std::string errors = web_.Errors();
    size_t n = 0;
    for (size_t at = errors.find(text); at != std::string::npos; at = errors.find(text, at + 1))
      ++n;
    return n;
  }

  Child web_;
  std::string base_;
};

TEST_F(RecorderEndToEndTest, RecordsAPowerStoryUntilTheShutdownAndAttachesAgain) {
  ClientSettings settings;
  settings.shutdownDelay = 20;
  settings.switchOff = true;
  ASSERT_NO_FATAL_FAILURE(StartAll(settings));
  ASSERT_NO_FATAL_FAILURE(StartWeb());
  ASSERT_TRUE(WaitFor([&] { return Attached(); }, Deadline(seconds(20)))) << web_.Errors();
  // The location arrives with the server's identity, after the first passes.
  ASSERT_TRUE(WaitFor(
      [&] {
        const QJsonObject u = Json("/api/v1/ups")["ups"].toArray()[0].toObject();
        return u["state"].toInt() == 0 && !u["location"].toString().isEmpty();
      },
      Deadline(seconds(20))));
  const QJsonObject ups = Json("/api/v1/ups")["ups"].toArray()[0].toObject();
  const int id = ups["id"].toInt();
  EXPECT_EQ(ups["address"].toString(), "127.0.0.1");
  EXPECT_EQ(ups["location"].toString(), "Server room");

  // Mains failure and return: one spell, ended by the mains.
  ASSERT_NO_FATAL_FAILURE(Ups("mains fail"));
  ASSERT_TRUE(install.WaitForEvent(1, 1, Deadline(seconds(15))));
  std::this_thread::sleep_for(seconds(3));
  ASSERT_NO_FATAL_FAILURE(Ups("mains return"));
  ASSERT_TRUE(install.WaitForEvent(0, 1, Deadline(seconds(15))));
  // Committed within the store's batch interval.
  ASSERT_TRUE(WaitFor([&] { return Outcomes() == std::vector<std::string>{"mains-returned"}; },
                      Deadline(seconds(30))))
      << Json("/api/v1/outages")["outages"].toArray().size();

  // Again, and the battery runs low: the client shuts the computer down and ends.
  ASSERT_NO_FATAL_FAILURE(Ups("mains fail"));
  ASSERT_TRUE(install.WaitForEvent(1, 2, Deadline(seconds(15))));
  std::this_thread::sleep_for(seconds(2));
  ASSERT_NO_FATAL_FAILURE(Ups("battery low"));
  ASSERT_TRUE(install.WaitForEvent(2, 1, Deadline(seconds(15))));
  ASSERT_TRUE(install.Client().WaitExit(Deadline(seconds(30)))) << "the client did not end";
  ASSERT_TRUE(
      WaitFor([&] { return !Json("/api/v1/ups")["attached"].toBool(); }, Deadline(seconds(20))));

  // Every events-log line the client sent while attached, in order: the startup line came
  // before the recorder attached, and the client's last ("Program shutdown", code 6), written
  // as it closes its sessions, still reaches the recorder.
  const std::vector<int> logged = install.EventCodes();
  ASSERT_GE(logged.size(), 2u);
  ASSERT_EQ(logged.back(), 6);
  const std::vector<int> expected(logged.begin() + 1, logged.end());
  EXPECT_TRUE(WaitFor([&] { return EventCodes() == expected; }, Deadline(seconds(30))))
      << ::testing::PrintToString(EventCodes()) << " recorded, "
      << ::testing::PrintToString(expected) << " logged";
  ASSERT_TRUE(WaitFor([&] { return Outcomes().size() == 2; }, Deadline(seconds(30))));
  const std::vector<std::string> outcomes = Outcomes();
  EXPECT_EQ(outcomes[0], "mains-returned");
  EXPECT_EQ(outcomes[1], "system-shut-down");
  const QJsonObject second = Json("/api/v1/outages")["outages"].toArray()[1].toObject();
  EXPECT_GE(second["duration"].toInt(), 2);
  EXPECT_DOUBLE_EQ(second["lowestInputVoltage"].toDouble(), 0.0) << "the mains were gone";

  // Samples of every state the UPS went through, and a gap from the client's end on.
  const QJsonObject h = Json("/api/v1/ups/" + std::to_string(id) + "/history");
  EXPECT_EQ(h["tier"].toString(), "raw");
  int states = 0;
  const QJsonArray columns = h["columns"].toArray();
  qsizetype stateAt = 0;
  while (stateAt < columns.size() && columns[stateAt].toString() != "state") ++stateAt;
  for (const QJsonValue& row : h["rows"].toArray()) states |= 1 << row.toArray()[stateAt].toInt();
  EXPECT_EQ(states & 0b111, 0b111) << "normal, on battery and battery low all recorded";
  EXPECT_GE(h["rows"].toArray().size(), 10);
  EXPECT_GE(h["gaps"].toArray().size(), 1);

  // Said once however long the client stays away; recording again once it is back.
  std::this_thread::sleep_for(seconds(6));
  EXPECT_EQ(JournalCount("the client went away"), 1u) << web_.Errors();
  EXPECT_EQ(JournalCount("no client answers"), 0u) << "the loss is said once, not again per try";
  ASSERT_NO_FATAL_FAILURE(Ups("mains return"));
  ASSERT_TRUE(install.StartClient());
  ASSERT_TRUE(WaitFor([&] { return Attached(); }, Deadline(seconds(40)))) << web_.Errors();
  EXPECT_EQ(JournalCount("the client answers again"), 1u) << web_.Errors();
  EXPECT_EQ(JournalCount("the client went away"), 1u);
}

}  // namespace
}  // namespace trvx::e2e
