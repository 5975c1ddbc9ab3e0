#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QUdpSocket>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/core/monitor_view.h"
#include "client/events/client_host.h"
#include "client/events/event_log.h"
#include "client/events/warning_text.h"
#include "client/model/config_file.h"
#include "client/model/ups_config.h"
#include "common/datagram_frame.h"
#include "common/datagram_messages.h"
#include "common/string_table.h"
#include "platform/clock.h"
#include "platform/shutdown.h"
#include "platform/terminal_message.h"
#include "tests/client/model/model_test_util.h"

namespace trvx::test {

// One QCoreApplication for the whole test binary (timers, sockets, host lookups).
inline QCoreApplication& App() {
  // Qt keeps references to argc and argv for as long as the application object lives, so all three
  // are static. The object itself is never deleted and lasts until the process ends.
  static int argc = 1;
  static char name[] = "trvx-engine-test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  return *app;
}

// Runs the event loop until `done` holds or `ms` have passed; true when it holds.
inline bool WaitFor(const std::function<bool()>& done, int ms = 5000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    // The condition is tested before the time, so one that already holds returns true without
    // running any events, even with ms at 0.
    if (t.elapsed() > ms) return false;
    // Handles what is pending for at most 10 ms, and the short sleep after it keeps an idle wait
    // from spinning a core.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return true;
}

// Lets queued datagrams arrive when the test expects none.
inline void Settle(int ms = 100) {
  // The condition never holds, so the loop runs for the whole time and its false result is
  // dropped.
  WaitFor([] { return false; }, ms);
}

// The operating-system shutdown as a record: never runs anything. `slow` makes it a
// command that keeps running until `finished`.
class RecordingShutdown final : public platform::SystemShutdown {
 public:
  bool Shutdown(bool forced) override {
    calls.push_back(forced);
    return accept;
  }
  Outcome Start(bool forced) override {
    if (!slow) return SystemShutdown::Start(forced);
    // The slow path does not go through Shutdown, so it has to record the forced flag itself.
    calls.push_back(forced);
    running = true;
    return Outcome::kRunning;
  }
  Outcome Poll() override {
    // Counted before any check, so polls made with nothing running are included.
    polls += 1;
    if (!running) return Outcome::kRefused;
    if (!finished) return Outcome::kRunning;
    // Clearing both flags makes one finish yield one result: the next Poll reports kRefused until
    // Start runs again, and a second slow run needs finished set again.
    running = finished = false;
    return accept ? Outcome::kAccepted : Outcome::kRefused;
  }
  std::vector<bool> calls;  // the forced flag of every call
  bool accept = true;
  bool slow = false;
  bool running = false;
  bool finished = false;
  int polls = 0;
};

// One line of the events log file.
struct LogLine {
  uint32_t id = 0;
  int state = 0;
  int code = 0;
  std::string param;
};

// Parses by fixed columns: eight hex digits of id, one digit of state, two of code, and a
// parameter after the first colon and two spaces. "0000001A105 x:  abc" gives id 26, state 1, code
// 5 and param "abc". A long enough line without digits in the id or code columns makes the
// conversion throw.
inline std::vector<LogLine> ReadLog(const std::string& path) {
  std::vector<LogLine> out;
  const std::string text = ReadAll(path);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a newline runs to the end of the text; pos then passes the size and ends
    // the loop.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Blank and short lines are skipped, which also keeps the column reads below inside the
    // string.
    if (line.size() < 14) continue;
    LogLine l;
    l.id = static_cast<uint32_t>(std::stoul(line.substr(0, 8), nullptr, 16));
    l.state = line[8] - '0';
    l.code = std::stoi(line.substr(9, 2));
    const size_t sep = line.find(":  ");
    // Only the first separator counts, so a later one stays in the parameter; without one, param
    // stays empty.
    if (sep != std::string::npos) l.param = line.substr(sep + 3);
    out.push_back(l);
  }
  return out;
}

// Codes come in file order, without the lines ReadLog skips, so a test can compare the whole
// sequence at once.
inline std::vector<int> LogCodes(const std::string& path) {
  std::vector<int> codes;
  for (const LogLine& l : ReadLog(path)) codes.push_back(l.code);
  return codes;
}

// A warning window that only counts its showings.
class CountingWarning final : public WarnWindow {
 public:
  CountingWarning(CUPSConfig& entry, int& shows, int& closes)
      : entry_(entry), shows_(shows), closes_(closes) {
    // Creation counts as the first showing, so the count is 1 before ShowWarning is ever called.
    ++shows_;
  }
  void ShowWarning() override { ++shows_; }
  void DestroyWindow() override {
    ++closes_;
    // The entry is cleared only if it still points here, so a different window stored there
    // meanwhile is kept.
    if (entry_.pWarnWnd == this) entry_.pWarnWnd = nullptr;
    // The window owns itself and must come from new; nothing may touch it after this call. The
    // counters live in the view or host, which must outlive it.
    delete this;
  }

 private:
  CUPSConfig& entry_;
  int& shows_;
  int& closes_;
};

// A view that records what the controller showed.
class RecordingView final : public MonitorView {
 public:
  void MessageBox(const std::string& text, Icon) override { messages.push_back(text); }
  WarnWindow* CreateWarning(CUPSConfig& entry, const platform::Clock&) override {
    return new CountingWarning(entry, warnings, warningCloses);
  }
  void AlarmChanged(bool alarm, bool force) override {
    if (!force) trayAlarms.push_back(alarm);
  }
  void EntryChanged(const CUPSConfig& entry, int index, EntryChange what) override {
    ++entryChanges;
    if (what != EntryChange::kCountdown) listStates.push_back({index, entry.nLastStatus});
  }
  void UpdateMenus(bool, bool, bool localUps) override { menuLocal.push_back(localUps); }
  void WarningChanged(const CUPSConfig& entry, WarningChange what) override {
    warningNews.emplace_back(entry.dwId, what);
  }

  std::vector<std::string> messages;
  std::vector<std::pair<uint32_t, WarningChange>> warningNews;
  int warnings = 0;
  int warningCloses = 0;
  std::vector<bool> trayAlarms;
  int entryChanges = 0;
  std::vector<std::pair<int, uint8_t>> listStates;
  std::vector<bool> menuLocal;
};

// The main window's services over a real events log in a temporary folder, a manual
// clock and a recording shutdown: what the executor, shutdown and scheduler tests drive.
class TestHost : public ClientHost {
 public:
  explicit TestHost(const std::string& folder) : log(folder) { log.SetClock(&clock); }

  CUPSConfig& AddEntry(const std::string& address, bool local) {
    auto e = std::make_unique<CUPSConfig>();
    e->sAddress = address;
    e->sIpAddress = address;
    // Taken before the entry is added, so the first gets id 1 and the second id 2.
    e->dwId = static_cast<uint32_t>(entries.size() + 1);
    e->bLocal = local ? 1 : 0;
    e->bPoll = 1;
    entries.push_back(std::move(e));
    // The list holds pointers, so this reference stays good when later entries make the list grow.
    return *entries.back();
  }

  const platform::Clock& Clock() const override { return clock; }
  UpsList& Entries() override { return entries; }
  TaskList& Tasks() override { return tasks; }
  void WriteEvent(CUPSConfig& entry, int, int state, int code,
                  const std::optional<std::string>& param) override {
    log.WriteEvent(entry, state, code, param);
  }
  void CreateWarning(CUPSConfig& entry, int) override {
    entry.pWarnWnd = new CountingWarning(entry, warnings, warningCloses);
  }
  void SendMail(CUPSConfig& entry) override { mails.push_back(entry.dwId); }
  void RefreshCountdown(CUPSConfig&, int) override { ++countdownRefreshes; }
  std::string HostName() const override { return hostName; }
  platform::SystemShutdown& SystemShutdown() override { return shutdown; }
  void CloseMonitor() override {
    if (closed) return;
    closed = true;
    ++closeCount;
  }
  void EndDialog(int code) override { endCode = code; }
  void UpdateMenus() override { ++menuUpdates; }

  platform::ManualClock clock;
  CEventLog log;
  UpsList entries;
  TaskList tasks;
  RecordingShutdown shutdown;
  std::string hostName = "guardian";
  std::vector<uint32_t> mails;
  int warnings = 0;
  int warningCloses = 0;
  int countdownRefreshes = 0;
  int closeCount = 0;
  bool closed = false;
  int endCode = 0;
  int menuUpdates = 0;
};

// Answers as a UPS server would, on loopback: info, ident and status replies to the
// client's requests, and the two switch-off requests when told to. Records every request.
class FakeServer {
 public:
  explicit FakeServer(const QHostAddress& address = QHostAddress::LocalHost) {
    // Port 0 lets the system pick a free port, which the test reads back through Port().
    EXPECT_TRUE(socket_.bind(address, 0));
    QObject::connect(&socket_, &QUdpSocket::readyRead, [this] { Receive(); });
    SetStatus(0, 0);
  }

  uint16_t Port() const { return socket_.localPort(); }

  // The next status replies carry these values.
  void SetStatus(int8_t status, int8_t batteryLow, int32_t countdown = -1) {
    UPSStatusRecord r;
    r.bCommOK = 1;
    r.nStatus = static_cast<uint8_t>(status);
    r.nBatteryLow = batteryLow;
    r.wInputVoltage = 2300;
    r.wBatteryVoltage = 270;
    r.wLoad = 35;
    // Nothing is sent here: the payload is built once and reused for each status reply until the
    // next call.
    status_ = BuildStatusPayload(r, countdown);
  }
  void SendTo(const QHostAddress& to, uint16_t port, uint8_t type, const uint8_t* payload,
              size_t n) {
    const std::vector<uint8_t> frame = BuildFrame(type, payload, n);
    socket_.writeDatagram(reinterpret_cast<const char*>(frame.data()),
                          static_cast<qint64>(frame.size()), to, port);
  }
  void SendStatusTo(const QHostAddress& to, uint16_t port) {
    // Sent whatever answerQueries says, so a test can also push a status nobody asked for, for
    // example to lastClient.
    SendTo(to, port, MSG_GET_STATUS | MSG_REPLY, status_.data(), status_.size());
  }

  std::string location = "Server room";  // what the info replies name the UPS
  // These switches silence replies only; a valid request is recorded either way.
  bool answerQueries = true;
  bool answerControl = true;
  bool answerSwitchOff = true;
  std::vector<uint8_t> requests;  // request types in arrival order
  std::vector<std::vector<uint8_t>> payloads;
  QHostAddress lastClient;
  uint16_t lastClientPort = 0;

 private:
  void Receive() {
    while (socket_.hasPendingDatagrams()) {
      std::vector<uint8_t> buf(static_cast<size_t>(socket_.pendingDatagramSize()));
      QHostAddress from;
      quint16 port = 0;
      const qint64 n = socket_.readDatagram(reinterpret_cast<char*>(buf.data()),
                                            static_cast<qint64>(buf.size()), &from, &port);
      if (n < 4 || !CheckFrame(buf.data(), static_cast<size_t>(n))) continue;
      lastClient = from;
      lastClientPort = port;
      const uint8_t type = buf[0];
      requests.push_back(type);
      payloads.emplace_back(buf.begin() + 2, buf.begin() + 2 + buf[1]);
      Answer(type, from, port);
    }
  }
  void Answer(uint8_t type, const QHostAddress& from, uint16_t port) {
    if (type == MSG_GET_INFO && answerQueries) {
      char location[kLocationSize];
      CopyLocation(this->location, location);
      const InfoPayload p = BuildInfoPayload(location, 1, 1);
      SendTo(from, port, type | MSG_REPLY, p.data(), p.size());
    } else if (type == MSG_GET_IDENT && answerQueries) {
      UPSStatusRecord r;
      r.bHasManufacturer = r.bHasModel = r.bHasVersion = 1;
      SetFieldText(r.szManufacturer, "Halvorn");
      SetFieldText(r.szModel, "Guard 1000");
      SetFieldText(r.szVersion, "2.1");
      const IdentPayload p = BuildIdentPayload(r);
      SendTo(from, port, type | MSG_REPLY, p.data(), p.size());
    } else if (type == MSG_GET_STATUS && answerQueries) {
      SendStatusTo(from, port);
    } else if (type == MSG_CONTROL && answerControl) {
      SendTo(from, port, type | MSG_REPLY, nullptr, 0);
    } else if (type == MSG_SWITCH_OFF && answerSwitchOff) {
      SendTo(from, port, type | MSG_REPLY, nullptr, 0);
    }
  }

  QUdpSocket socket_;
  StatusPayload status_{};
};

// Two users at terminals, 4001 and 4002: what the service sends them, and to whom.
class RecordingTerminals final : public platform::TerminalMessenger {
 public:
  int Send(const std::string& text) override { return SendExcept(text, {}); }
  int SendExcept(const std::string& text, const std::function<bool(uid_t)>& skip) override {
    int reached = 0;
    for (uid_t owner : {4001u, 4002u}) {
      if (skip && skip(owner)) continue;
      ++reached;
      sent.push_back(text);
    }
    return reached;
  }
  std::vector<std::string> sent;
};

// Every event's warning in both languages, once and repeating, with its own text and without
// one (the event's name stands then). For each case the entry's event is set to warn at once
// and do nothing else, and `check` gets the event's code, whether it repeats and the text
// (code page 1250) its warning must show. Ends in Polish, the compiled-in language.
inline void ForEachWarningCase(
    CUPSConfig& entry,
    const std::function<void(int code, bool repeat, const std::string& expected)>& check) {
  for (const bool english : {false, true}) {
    if (english) {
      LoadEnglishTexts();
    } else {
      LoadPolishTexts();
    }
    for (int code = 0; code < kEventCount; ++code) {
      for (const bool repeat : {false, true}) {
        for (const bool ownText : {true, false}) {
          SCOPED_TRACE(::testing::Message()
                       << (english ? "English" : "Polish") << " event " << code
                       << (repeat ? " repeating" : " once") << (ownText ? "" : " without a text"));
          entry.SetDefaultActions();  // the texts of this language
          CUPSEventCfg& ev = entry.aEvents[static_cast<size_t>(code)];
          ev.bWarn = 1;
          ev.nFirstWarn = 0;
          ev.bRepeatWarn = repeat ? 1 : 0;
          ev.bRun = ev.bMail = ev.bShutdown = 0;
          if (!ownText) ev.sWarnText.clear();
          check(code, repeat,
                ev.sWarnText.empty() ? LoadStr(kEventNameId + static_cast<uint32_t>(code))
                                     : ExpandWarningText(ev.sWarnText, "-"));
          if (::testing::Test::HasFatalFailure()) return;
        }
      }
    }
  }
  LoadPolishTexts();
}

}  // namespace trvx::test
