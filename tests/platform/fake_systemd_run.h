#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_util.h"

namespace trvx::platform::test {

// A systemd-run and a systemctl that record their calls in a folder ("<name>.calls", one
// call a line, arguments separated by "|"). systemd-run then does what the service manager
// would: runs what follows "--" in the working folder given, waiting for it with --wait and
// passing its status back, in the background otherwise; a bare program name is taken from
// the fake's own folder only, so the machine's systemctl is never reached. The systemctl
// exits with $FAKE_SYSTEMCTL_EXIT (default 0).
class FakeSystemdRun {
 public:
  explicit FakeSystemdRun(std::string folder) : folder_(std::move(folder)) {
    WriteFileAtomic(Program(), R"SH(#!/bin/sh
dir="$(dirname "$0")"
line=""
for a in "$@"; do line="$line|$a"; done
printf '%s\n' "${line#|}" >> "$dir/systemd-run.calls"
wait=
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  case "$1" in
    --wait) wait=yes ;;
    --working-directory=*) cd "${1#--working-directory=}" || exit 200 ;;
  esac
  shift
done
shift
program="$1"
shift
case "$program" in */*) ;; *) program="$dir/$program" ;; esac
if [ -n "$wait" ]; then
  "$program" "$@"
  exit $?
fi
"$program" "$@" >/dev/null 2>&1 &
exit 0
)SH",
                    0755);
    WriteFileAtomic(folder_ + "/systemctl", R"SH(#!/bin/sh
line=""
for a in "$@"; do line="$line|$a"; done
printf '%s\n' "${line#|}" >> "$(dirname "$0")/systemctl.calls"
echo "systemctl says $*"
exit ${FAKE_SYSTEMCTL_EXIT:-0}
)SH",
                    0755);
  }
  std::string Program() const { return folder_ + "/systemd-run"; }
  // The calls once there are `count` of them (a start does not wait for its systemd-run),
  // or after 5 s.
  std::vector<std::vector<std::string>> CallsOnce(const std::string& name, size_t count) const {
    for (int i = 0; i < 250 && Calls(name).size() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return Calls(name);
  }
  // The calls of "systemd-run" or "systemctl", each split into its arguments.
  std::vector<std::vector<std::string>> Calls(const std::string& name) const {
    std::string text;
    ReadFile(folder_ + "/" + name + ".calls", text);
    std::vector<std::vector<std::string>> calls;
    size_t pos = 0;
    while (pos < text.size()) {
      const size_t end = text.find('\n', pos);
      const std::string line = text.substr(pos, end - pos);
      pos = end == std::string::npos ? text.size() : end + 1;
      std::vector<std::string> args;
      size_t from = 0;
      for (;;) {
        const size_t bar = line.find('|', from);
        args.push_back(line.substr(from, bar - from));
        if (bar == std::string::npos) break;
        from = bar + 1;
      }
      calls.push_back(args);
    }
    return calls;
  }

 private:
  std::string folder_;
};

}  // namespace trvx::platform::test
