// Idle: TrvxS polling a simulated Q1 UPS once a second and TrvxC watching it, side by side
// with NUT's own programs doing the same (dummy-ups and upsd at a one-second poll, upsmon
// polling upsd every second), over the same stretch of time. Per program: wake-ups per second
// (voluntary context switches of all its threads; the involuntary ones, other work taking the
// CPU, are shown beside them as the load of the machine), CPU (time on a CPU of all
// its threads, from schedstat, in nanoseconds rather than clock ticks) and private dirty
// memory (smaps_rollup).
//
//   idle_bench [seconds per run, 120] [runs, 3] [CPUs for Tarvex, "13"] [CPUs for NUT, "14"]
//
// Needs root for the network namespace Tarvex runs in.
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/nut_peer.h"
#include "tests/e2e/e2e_support.h"

namespace {

// Ctrl-C or a SIGTERM ends the runs early; the programs are then ended as after the last run.
volatile sig_atomic_t g_interrupted = 0;
void OnInterrupt(int) { g_interrupted = 1; }

// Sleeps `seconds`, or less when interrupted.
void Idle(int seconds) {
  for (int i = 0; i < seconds * 10 && !g_interrupted; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

struct Counters {
  uint64_t switches = 0;     // voluntary context switches of every thread: its wake-ups
  uint64_t preemptions = 0;  // involuntary ones: other work on the same CPU (load)
  uint64_t cpuNs = 0;        // time on a CPU of every thread
};

uint64_t Field(const std::string& path, const std::string& name) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name, 0) == 0) return std::stoull(line.substr(name.size()));
  }
  return 0;
}

std::vector<std::string> Tasks(pid_t pid) {
  std::vector<std::string> tasks;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') tasks.push_back(dir + "/" + e->d_name);
    }
    closedir(d);
  }
  return tasks;
}

Counters Read(const std::vector<pid_t>& pids) {
  Counters c;
  for (pid_t pid : pids) {
    for (const std::string& task : Tasks(pid)) {
      c.switches += Field(task + "/status", "voluntary_ctxt_switches:");
      c.preemptions += Field(task + "/status", "nonvoluntary_ctxt_switches:");
      std::ifstream in(task + "/schedstat");
      uint64_t ns = 0;
      if (in >> ns) c.cpuNs += ns;
    }
  }
  return c;
}

uint64_t PrivateDirtyKb(const std::vector<pid_t>& pids) {
  uint64_t kb = 0;
  for (pid_t pid : pids)
    kb += Field("/proc/" + std::to_string(pid) + "/smaps_rollup", "Private_Dirty:");
  return kb;
}

std::vector<pid_t> WithChildren(pid_t pid) {
  std::vector<pid_t> all = trvx::bench::ChildrenOf(pid);
  all.insert(all.begin(), pid);
  return all;
}

struct Program {
  const char* name;
  std::vector<pid_t> pids;
  Counters before;
  std::vector<double> wakeups, preemptions, cpuPercent, dirtyKb;
};

struct Spread {
  double min, median, max;
};
Spread Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

std::string Show(const Spread& s, int digits) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.*f/%.*f/%.*f", digits, s.min, digits, s.median, digits, s.max);
  return buf;
}

void Row(const char* figure, const Program& ours, const Program& anchor,
         std::vector<double> Program::*values, int digits) {
  const Spread a = Of(ours.*values), b = Of(anchor.*values);
  std::vector<double> ratios;
  for (size_t i = 0; i < (ours.*values).size(); ++i)
    ratios.push_back((anchor.*values)[i] > 0 ? (ours.*values)[i] / (anchor.*values)[i] : 0);
  std::printf("%-22s %-6s %-26s %-18s %-26s %s\n", figure, ours.name, Show(a, digits).c_str(),
              anchor.name, Show(b, digits).c_str(), Show(Of(ratios), 2).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 120;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string ourCpus = argc > 3 ? argv[3] : "13";
  const std::string nutCpus = argc > 4 ? argv[4] : "14";
  if (seconds <= 0 || runs <= 0) {
    std::fprintf(stderr, "usage: idle_bench [seconds] [runs] [cpus] [nut cpus]\n");
    return 2;
  }
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
  // The programs run in a network namespace and with a shared-memory block of their own, so
  // neither the machine's Tarvex nor another run sees them.
  trvx::e2e::Installation tarvex;
  tarvex.SetVariable("TRVX_SHARED_MEMORY", "Trvx3sharedmem-idle-bench-" + std::to_string(getpid()));
  trvx::e2e::ClientSettings settings;
  settings.protocol = "q1";
  std::string error;
  if (!tarvex.Create(settings, error)) {
    std::fprintf(stderr, "idle_bench: %s\n", error.c_str());
    return 1;
  }
  trvx::e2e::PrivateNetwork network;
  if (error = network.Create(tarvex.Dir()); !error.empty()) {
    std::fprintf(stderr, "idle_bench: %s\n", error.c_str());
    return 1;
  }
  std::vector<std::string> pin = network.Prefix();
  pin.insert(pin.end(), {"/usr/bin/taskset", "-c", ourCpus});
  if (!tarvex.StartServer(pin) || !tarvex.StartClient(pin)) {
    std::fprintf(stderr, "idle_bench: Tarvex did not start\n");
    return 1;
  }
  trvx::bench::NutPeer nut(nutCpus);
  if (!nut.Running() || !nut.StartMonitor(1)) {
    std::fprintf(stderr, "idle_bench: NUT's upsd did not start (is nut-server installed?)\n");
    return 1;
  }
  // Settled: the client has logged its start and both sides have polled for a while.
  if (!tarvex.WaitForEvent(5, 1, std::chrono::seconds(60))) {
    std::fprintf(stderr, "idle_bench: TrvxC did not start watching\n%s\n",
                 tarvex.Transcript().c_str());
    return 1;
  }
  Idle(10);
  if (waitpid(nut.Upsmon(), nullptr, WNOHANG) != 0) {
    std::fprintf(stderr, "idle_bench: upsmon ended at its start (see its log)\n");
    return 1;
  }

  Program trvxs{"TrvxS", {tarvex.Server().Pid()}, {}, {}, {}, {}};
  Program trvxc{"TrvxC", {tarvex.Client().Pid()}, {}, {}, {}, {}};
  Program nutServer{"dummy-ups+upsd", {nut.Driver(), nut.Upsd()}, {}, {}, {}, {}};
  Program nutMonitor{"upsmon", WithChildren(nut.Upsmon()), {}, {}, {}, {}};
  std::vector<Program*> all{&trvxs, &trvxc, &nutServer, &nutMonitor};
  std::printf("%d run(s) of %d s idle; Tarvex on CPUs %s, NUT on CPUs %s\n", runs, seconds,
              ourCpus.c_str(), nutCpus.c_str());
  for (int run = 0; run < runs; ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    for (Program* p : all) p->before = Read(p->pids);
    Idle(seconds);
    if (g_interrupted) break;
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (Program* p : all) {
      const Counters after = Read(p->pids);
      p->wakeups.push_back(static_cast<double>(after.switches - p->before.switches) / elapsed);
      p->preemptions.push_back(static_cast<double>(after.preemptions - p->before.preemptions) /
                               elapsed);
      p->cpuPercent.push_back(100.0 * static_cast<double>(after.cpuNs - p->before.cpuNs) / 1e9 /
                              elapsed);
      p->dirtyKb.push_back(static_cast<double>(PrivateDirtyKb(p->pids)));
      std::printf(
          "run %d  %-15s %6.2f wake-ups/s (%5.2f preempted/s) %8.5f %% CPU %6.0f kB "
          "private dirty\n",
          run + 1, p->name, p->wakeups.back(), p->preemptions.back(), p->cpuPercent.back(),
          p->dirtyKb.back());
    }
    std::fflush(stdout);
  }
  if (g_interrupted || trvxs.wakeups.empty()) return 1;
  if (!tarvex.Server().Running() || !tarvex.Client().Running()) {
    std::fprintf(stderr, "idle_bench: a Tarvex program ended during the runs\n");
    return 1;
  }
  std::printf("\n%-22s %-6s %-26s %-18s %-26s %s\n", "figure (min/median/max)", "", "Tarvex",
              "anchor", "", "ratio");
  Row("wake-ups per second", trvxs, nutServer, &Program::wakeups, 2);
  Row("wake-ups per second", trvxc, nutMonitor, &Program::wakeups, 2);
  Row("idle CPU %", trvxs, nutServer, &Program::cpuPercent, 5);
  Row("idle CPU %", trvxc, nutMonitor, &Program::cpuPercent, 5);
  Row("private dirty kB", trvxs, nutServer, &Program::dirtyKb, 0);
  Row("private dirty kB", trvxc, nutMonitor, &Program::dirtyKb, 0);
  return 0;
}
