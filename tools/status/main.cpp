// trvx-status: what a UPS is doing, from a shell or a monitoring system.
//
//   trvx-status [HOST] [--json | --prometheus | --check] [--server] [--port N]
//               [--source-port N] [--socket PATH] [--timeout SECONDS]
//
// Without HOST it reads the snapshot of every UPS a running TrvxC watches; with HOST it does
// the same when the client watches that host, else (or with --server) it asks the UPS server
// on HOST directly. The server only answers requests sent from UDP port 8882, which a
// running TrvxC holds, so a direct question needs that port free (--source-port changes it
// for servers set up to answer another one, as tests do).
//
// Exit status: 0 answered; 1 nothing could be asked or nothing answered; 2 bad arguments.
// With --check the monitoring-plugin codes instead: 0 OK, 1 WARNING (on battery, bypass,
// switching off), 2 CRITICAL (battery low, off, no communication), 3 UNKNOWN.
#include <unistd.h>
#include <QCoreApplication>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/core/status_snapshot.h"
#include "platform/journal.h"
#include "platform/registry_store.h"
#include "platform/shutdown.h"
#include "tools/status/status_report.h"
#include "tools/status/status_source.h"

namespace {

using trvx::status::UpsReport;

enum class Mode { kText, kJson, kPrometheus, kCheck };

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kCheckUnknown = 3;

void Usage() {
  std::fputs(
      "usage: trvx-status [HOST] [--json | --prometheus | --check] [--server]\n"
      "                   [--port N] [--source-port N] [--socket PATH] [--timeout SECONDS]\n"
      "  HOST            a UPS server; without it, every UPS the running client watches\n"
      "  --json          JSON instead of key: value lines\n"
      "  --prometheus    Prometheus text exposition format (node exporter textfile collector)\n"
      "  --check         monitoring plugin: one status line, exit 0 OK .. 3 UNKNOWN\n"
      "  --server        ask the server on HOST directly even when the client watches it\n"
      "  --port N        UDP port of the UPS server (default 8881)\n"
      "  --source-port N UDP port to send from (default 8882, the only one servers answer)\n"
      "  --socket PATH   the client's snapshot socket (default: found from the user id)\n"
      "  --timeout S     seconds to wait for each answer, decimals allowed (default 1,\n"
      "                  sent three times)\n",
      stderr);
}

bool Number(const char* text, long min, long max, long& out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return false;
  out = v;
  return true;
}

// Seconds with an optional fraction ("0.3", "2"), read the same under every locale; from a
// millisecond up to a minute.
bool Seconds(const char* text, std::chrono::milliseconds& out) {
  const char* end = text + std::strlen(text);
  double v = 0;
  const auto [last, ec] = std::from_chars(text, end, v, std::chars_format::fixed);
  if (ec != std::errc() || last != end || !(v >= 0.001 && v <= 60)) return false;
  out = std::chrono::milliseconds(static_cast<long>(v * 1000 + 0.5));
  return true;
}

// The first snapshot that answers; false with the reasons when none does.
bool ClientSnapshot(const std::vector<std::string>& paths, std::vector<UpsReport>& ups,
                    std::string& error) {
  std::string reasons;
  for (const std::string& path : paths) {
    QByteArray json;
    std::string why;
    bool denied = false;
    if (trvx::status::ReadSnapshot(path, json, why, std::chrono::milliseconds(3000), &denied) &&
        trvx::status::ParseSnapshot(json, ups, why)) {
      return true;
    }
    // A client runs there, but this user may not ask it: "no running TrvxC" would be false.
    if (denied) {
      error = why;
      return false;
    }
    reasons += (reasons.empty() ? "" : "; ") + why;
  }
  error = "no running TrvxC found (" + reasons + ")";
  return false;
}

int Fail(Mode mode, const std::string& error) {
  if (mode == Mode::kCheck) {
    std::printf("TARVEX UNKNOWN - %s\n", error.c_str());
    return kCheckUnknown;
  }
  trvx::platform::JournalF("trvx-status: %s\n", error.c_str());
  return kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  Mode mode = Mode::kText;
  std::string host, socketPath;
  bool direct = false;
  trvx::status::QueryOptions query;
  int modes = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    long v = 0;
    if (a == "--json") {
      mode = Mode::kJson;
      ++modes;
    } else if (a == "--prometheus") {
      mode = Mode::kPrometheus;
      ++modes;
    } else if (a == "--check") {
      mode = Mode::kCheck;
      ++modes;
    } else if (a == "--server") {
      direct = true;
    } else if ((a == "--port" || a == "--source-port") && hasValue &&
               Number(argv[i + 1], 1, 65535, v)) {
      (a == "--port" ? query.serverPort : query.sourcePort) = static_cast<uint16_t>(v);
      ++i;
    } else if (a == "--timeout" && hasValue && Seconds(argv[i + 1], query.wait)) {
      ++i;
    } else if (a == "--socket" && hasValue) {
      socketPath = argv[++i];
    } else if (a == "--help" || a == "-h") {
      Usage();
      return kExitOk;
    } else if (!a.empty() && a[0] != '-' && host.empty()) {
      host = a;
    } else {
      trvx::platform::JournalF("trvx-status: bad argument \"%s\"\n", a.c_str());
      Usage();
      return modes > 0 && mode == Mode::kCheck ? kCheckUnknown : kExitUsage;
    }
  }
  if (modes > 1) {
    trvx::platform::JournalLine("trvx-status: choose one of --json, --prometheus and --check");
    return kExitUsage;
  }
  if (direct && host.empty()) {
    trvx::platform::JournalLine("trvx-status: --server needs a HOST");
    return mode == Mode::kCheck ? kCheckUnknown : kExitUsage;
  }

  const std::vector<std::string> paths =
      socketPath.empty()
          ? trvx::status::SnapshotCandidates(::geteuid(), std::getenv(trvx::kStatusSocketVariable),
                                             trvx::DefaultStatusSocketPath())
          : std::vector<std::string>{socketPath};
  std::vector<UpsReport> ups;
  std::string error;
  bool noAnswer = false;
  if (host.empty()) {
    if (!ClientSnapshot(paths, ups, error)) {
      return Fail(mode, error + "; give a HOST to ask a UPS server directly");
    }
  } else {
    std::vector<UpsReport> watched;
    if (!direct && ClientSnapshot(paths, watched, error)) {
      ups = trvx::status::SelectHost(watched, host);
    }
    if (ups.empty()) {
      UpsReport one;
      const trvx::status::QueryResult r = trvx::status::QueryServer(host, query, one, error);
      if (r != trvx::status::QueryResult::kOk && r != trvx::status::QueryResult::kNoAnswer) {
        return Fail(mode, error);
      }
      noAnswer = r == trvx::status::QueryResult::kNoAnswer;
      ups.push_back(std::move(one));
    }
  }

  switch (mode) {
    case Mode::kCheck: {
      // A shutdown command the client cannot read: it protects with the default instead,
      // which is not what was set up, until the line is mended.
      const trvx::platform::RegistryStore store;
      trvx::platform::ReportUnreadableLines(store, "trvx-status");
      std::vector<std::string> warnings;
      for (const auto& c : trvx::platform::UnreadableShutdownCommands(store)) {
        warnings.push_back(trvx::platform::UnreadableShutdownNotice(c));
      }
      const trvx::status::CheckResult r = trvx::status::FormatCheck(ups, warnings);
      std::printf("%s\n", r.line.c_str());
      return r.code;
    }
    case Mode::kPrometheus:
      // A server that does not answer is data here: communication 0.
      std::fputs(trvx::status::FormatPrometheus(ups).c_str(), stdout);
      if (noAnswer) trvx::platform::JournalF("trvx-status: %s\n", error.c_str());
      return kExitOk;
    case Mode::kJson:
      if (noAnswer) return Fail(mode, error);
      std::fputs(trvx::status::FormatJson(ups).c_str(), stdout);
      return kExitOk;
    case Mode::kText:
      if (noAnswer) return Fail(mode, error);
      if (ups.empty()) {
        trvx::platform::JournalLine("trvx-status: the client watches no UPS");
        return kExitFailed;
      }
      std::fputs(trvx::status::FormatKeyValue(ups).c_str(), stdout);
      return kExitOk;
  }
  return kExitOk;
}
