// The installation the browser tests look at: upsim as the UPS, TrvxS, the headless TrvxC and
// trvx-web attached to its session socket, all in a throw-away folder. Driven over standard
// input and output by the Node tests:
//   out: "READY <dashboard address>" once the dashboard shows the UPS
//   in:  any upsim console command ("mains fail", "mains return"), answered "OK <ack>";
//        "quit" (or the end of input) ends everything it started.
// Usage: trvx-dashboard-fixture [--seed-days N] <trvx-web> <pages folder> <location>
//   --seed-days: the history holds N days of one-minute samples of the UPS before now, with
//   a ten-minute spell on battery every day, as a long-running installation's would.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "common/readings.h"
#include "platform/clock.h"
#include "platform/file_util.h"
#include "tests/e2e/e2e_support.h"
#include "web/history/store.h"

namespace {

// A loopback port free at this moment, for trvx-web's --port.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// One sample a minute for `days` days up to an hour ago, under the client's first entry.
bool Seed(const std::string& folder, int days, const std::string& location) {
  if (days > 50) {
    std::cerr << "seed: at most 50 days fit one batch\n";
    return false;
  }
  trvx::platform::SystemClock clock;
  std::string error;
  auto store = history::Store::Open(folder, clock, {}, &error);
  if (!store) {
    std::cerr << "seed: " << error << "\n";
    return false;
  }
  const history::EntryInfo entry{"1", location + " [127.0.0.1]", location};
  const int64_t now = clock.WallTime();
  const int64_t first = now - int64_t{days} * 86400;
  for (int64_t t = first; t < now - 3600; t += 60) {
    const int minute = static_cast<int>(((t - first) / 60) % 1440);
    const bool onBattery = minute >= 180 && minute < 190;
    history::Sample s;
    s.time = t;
    s.state = onBattery ? 1 : 0;
    trvx::Readings& r = s.readings;
    r.wInputVoltage = static_cast<int16_t>(onBattery ? 0 : 2290 + (t / 60) % 23);
    r.wOutputVoltage = 2300;
    r.wOutputCurrent = 26;
    r.wLoad = static_cast<int16_t>(35 + minute / 120);
    r.dwOutputPower = 500 + minute / 4;
    r.wBatteryVoltage = static_cast<int16_t>(onBattery ? 520 - (minute - 180) * 2 : 545);
    r.dwAutonomy = onBattery ? 100 - (minute - 180) * 3 : 100;
    r.nBatteryCondition = 0;
    r.wDiagnostic = 0;
    r.nStatus = onBattery ? 1 : 0;
    store->AddSample(entry, s);
  }
  // One batch: the store's queue holds 72,000 passes, so up to 50 days.
  return store->Flush();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace trvx::e2e;
  int seedDays = 0;
  if (argc == 6 && std::string(argv[1]) == "--seed-days") {
    seedDays = std::atoi(argv[2]);
    argv += 2;
    argc -= 2;
  }
  if (argc != 4) {
    std::cerr << "usage: trvx-dashboard-fixture [--seed-days N] <trvx-web> <pages folder> "
                 "<location>\n";
    return 2;
  }
  const std::string ports = PortsInUse();
  if (!ports.empty()) {
    std::cout << "SKIP " << ports << std::endl;
    return 0;
  }
  ClientSettings settings;
  settings.location = argv[3];
  settings.shutdownDelay = 600;
  Installation install;
  std::string error;
  if (!install.Create(settings, error) || !install.StartServer() || !install.StartClient()) {
    std::cout << "FAIL " << error << std::endl;
    return 1;
  }
  const int port = FreePort();
  const std::string web = install.Dir() + "/web";
  ::mkdir(web.c_str(), 0700);
  if (!trvx::platform::WriteFileAtomic(web + "/trvx-web.conf", "")) {
    std::cout << "FAIL cannot write the web settings" << std::endl;
    return 1;
  }
  if (seedDays > 0 &&
      (::mkdir((web + "/state").c_str(), 0700) != 0 || !Seed(web + "/state", seedDays, argv[3]))) {
    std::cout << "FAIL cannot seed the history" << std::endl;
    return 1;
  }
  Child service;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  if (!service.Start({argv[1], "--settings", web + "/trvx-web.conf", "--port", std::to_string(port),
                      "--pages", argv[2], "--state", web + "/state", "--session-socket",
                      install.Dir() + "/run/tarvex/trvxc.session"},
                     env, web, web + "/out", web + "/err")) {
    std::cout << "FAIL cannot start trvx-web" << std::endl;
    return 1;
  }
  const std::string address = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::cout << "READY " << address << std::endl;
  std::string line;
  while (std::getline(std::cin, line) && line != "quit") {
    if (line == "transcript") {
      std::cout << "OK " << install.Transcript() << "\n" << service.Errors() << std::endl;
      continue;
    }
    std::cout << "OK " << install.Ups().Send(line) << std::endl;
  }
  service.Stop();
  return 0;
}
