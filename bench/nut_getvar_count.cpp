// The same NUT request, N times, to TrvxS's NUT front (its server core on a thread of its own)
// and to NUT's upsd (dummy-ups behind it), over one connection each, for an instruction count
// under callgrind: nut_instructions.sh runs it twice with different N, so that what both
// servers spend outside the requests (start-up, polls, the end) cancels out.
//
//   nut_getvar_count N ["GET VAR <ups> ups.status"]   (<ups> is filled in per server)
#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/nut_peer.h"
#include "bench/server_thread.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int n = argc > 1 ? std::atoi(argv[1]) : 0;
  const std::string request = argc > 2 ? argv[2] : "GET VAR <ups> ups.status";
  auto forUps = [&](const std::string& ups) {
    std::string r = request;
    const size_t at = r.find("<ups>");
    if (at != std::string::npos) r.replace(at, 5, ups);
    return r + "\n";
  };
  trvx::bench::NutPeer upsd;
  const uint16_t nutPort = trvx::bench::FreeTcpPort();
  trvx::bench::ServerThread trvxs(0, nutPort);
  trvx::bench::NutClient ours, theirs;
  if (!trvxs.Ok() || !ours.Connect(nutPort) || !upsd.Running() ||
      !theirs.Connect(upsd.Port(), 200)) {
    std::fprintf(stderr, "nut_getvar_count: a server did not start\n");
    return 1;
  }
  // upsd answers "data stale", then "WAIT", until dummy-ups has given its first values.
  for (int i = 0; i < 300; ++i) {
    theirs.Ask("GET VAR bench ups.status\n", "");
    const std::string& line = theirs.FirstLine();
    if (line.rfind("VAR ", 0) == 0 && line.find("WAIT") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string mine = forUps("tarvex"), nuts = forUps("bench");
  for (int i = 0; i < n; ++i) {
    if (ours.Ask(mine, "") == 0 || theirs.Ask(nuts, "") == 0) {
      std::fprintf(stderr, "nut_getvar_count: no answer to request %d\n", i);
      return 1;
    }
  }
  std::printf("%d requests; TrvxS: %s | upsd: %s\n", n, ours.FirstLine().c_str(),
              theirs.FirstLine().c_str());
  return 0;
}
