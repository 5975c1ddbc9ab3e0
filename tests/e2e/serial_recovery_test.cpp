// A UPS that hiccups, or a serial device that vanishes and comes back, must never leave the
// computer unprotected. For each protocol: after a 3 s pause of the UPS, a 30 s pause (both
// answered late, all at once, when the pause ends), and the simulator killed and started again
// behind the same path (a replugged adapter), a mains failure 10 s later reaches the client as
// "On battery" within 5 s.
//
// The nine cases run at once, each in a network namespace of its own (their programs all use
// the protocol's fixed ports, so no case sees another's, nor the machine's) and with a
// shared-memory block of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "tests/e2e/e2e_support.h"

namespace trvx::e2e {
namespace {

using Clock = std::chrono::steady_clock;

enum class Fault { kPause, kRestart };

struct Case {
  const char* name;
  const char* protocol;
  Fault fault;
  int pauseSeconds;  // kPause only
};

constexpr Case kCases[] = {
    {"CaretPause3", "caret", Fault::kPause, 3},    {"CaretPause30", "caret", Fault::kPause, 30},
    {"CaretRestart", "caret", Fault::kRestart, 0}, {"Q1Pause3", "q1", Fault::kPause, 3},
    {"Q1Pause30", "q1", Fault::kPause, 30},        {"Q1Restart", "q1", Fault::kRestart, 0},
    {"EscPause3", "esc", Fault::kPause, 3},        {"EscPause30", "esc", Fault::kPause, 30},
    {"EscRestart", "esc", Fault::kRestart, 0},
};

constexpr seconds kQuietAfterFault{10};
constexpr milliseconds kReachLimit{5000};

// "ups.state" as trvx-status reads it from the client's snapshot; empty when it gives none.
std::string ClientState(Installation& install) {
  std::string out;
  if (install.RunTool({StatusToolPath()}, &out) != 0) return {};
  const std::string key = "ups.state: ";
  const size_t at = out.find(key);
  if (at == std::string::npos) return {};
  const size_t end = out.find('\n', at);
  return out.substr(at + key.size(),
                    end == std::string::npos ? std::string::npos : end - at - key.size());
}

// Lines of the events log that record a mains failure seen while on battery.
size_t OnBatteryLines(const Installation& install) {
  size_t n = 0;
  for (const LogLine& l : install.Events()) n += l.code == 1 && l.state == 1 ? 1 : 0;
  return n;
}

struct Outcome {
  std::string failure;  // empty: the case passed
  long long reachedMs = -1;
};

Outcome RunCase(const Case& c) {
  Outcome o;
  Installation install;
  ClientSettings settings;
  settings.protocol = c.protocol;
  settings.stableUpsPath = true;
  settings.shutdownDelay = 600;  // no shutdown may come due within the test
  settings.warnPeriod = 60;
  const char* base = std::getenv("TRVX_SHARED_MEMORY");
  install.SetVariable("TRVX_SHARED_MEMORY",
                      std::string(base && *base ? base : "Trvx3sharedmem-test-e2e") + "-" + c.name);
  std::string error;
  if (!install.Create(settings, error)) {
    o.failure = error;
    return o;
  }
  PrivateNetwork network;
  if (std::string why = network.Create(install.Dir()); !why.empty()) {
    o.failure = why;
    return o;
  }
  auto fail = [&](const std::string& what) {
    install.Client().Stop();
    install.Server().Stop();
    o.failure = what + "\n" + install.Transcript();
    return o;
  };
  if (!install.StartServer(network.Prefix()) || !install.StartClient(network.Prefix())) {
    return fail("cannot start the programs");
  }
  std::string state;
  if (!WaitFor(
          [&] {
            state = ClientState(install);
            return state == "Normal";
          },
          Deadline(seconds(60)))) {
    return fail("the client never showed the UPS as Normal (last: \"" + state + "\")");
  }

  if (c.fault == Fault::kPause) {
    const std::string command = "pause " + std::to_string(c.pauseSeconds);
    if (install.Ups().Send(command) != "ok " + command) return fail("upsim refused " + command);
    std::this_thread::sleep_for(seconds(c.pauseSeconds));
  } else {
    install.Ups().Kill();
    std::this_thread::sleep_for(seconds(1));
    if (!install.Ups().Restart(&error)) return fail("upsim did not start again: " + error);
  }
  std::this_thread::sleep_for(kQuietAfterFault);

  const size_t before = OnBatteryLines(install);
  if (install.Ups().Send("mains fail") != "ok mains fail") return fail("upsim refused mains fail");
  const Clock::time_point failed = Clock::now();
  // Waited for beyond the limit only to tell "late" from "never".
  const bool reached =
      WaitFor([&] { return OnBatteryLines(install) > before; }, Deadline(seconds(10)));
  o.reachedMs = std::chrono::duration_cast<milliseconds>(Clock::now() - failed).count();
  if (!reached) return fail("the mains failure never reached the client");
  if (milliseconds(o.reachedMs) > kReachLimit) {
    return fail("the mains failure reached the client only after " + std::to_string(o.reachedMs) +
                " ms");
  }
  state = ClientState(install);
  if (state != "On battery") return fail("the client shows \"" + state + "\", not On battery");
  // Both programs are ended first, so a leak report at their exit is seen too.
  install.Client().Stop();
  install.Server().Stop();
  for (Child* program : {&install.Server(), &install.Client()}) {
    const std::string errors = program->Errors();
    for (const char* report :
         {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"}) {
      if (errors.find(report) != std::string::npos) return fail("sanitizer report");
    }
  }
  return o;
}

TEST(SerialRecoveryTest, MainsFailureAfterEveryFaultReachesTheClientInTime) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
  std::vector<std::future<Outcome>> runs;
  for (const Case& c : kCases) runs.push_back(std::async(std::launch::async, RunCase, c));
  for (size_t i = 0; i < runs.size(); ++i) {
    const Outcome o = runs[i].get();
    SCOPED_TRACE(kCases[i].name);
    EXPECT_EQ(o.failure, "");
    std::printf("%-14s mains failure reached the client in %lld ms\n", kCases[i].name, o.reachedMs);
  }
}

}  // namespace
}  // namespace trvx::e2e
