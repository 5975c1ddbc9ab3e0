#pragma once

#include <sys/types.h>
#include <string>
#include <vector>

namespace trvx::platform {

// Starts `program` with `args` (argv[1..]) through posix_spawn, never through a shell.
// An empty `workDir` keeps the current folder. Returns false (and sets errno-like `error`)
// when the program could not be started. The child is not waited for; SIGCHLD reaping is
// the caller's business (ReapChildren()).
bool StartProcess(const std::string& program, const std::vector<std::string>& args,
                  const std::string& workDir, pid_t* pid = nullptr, int* error = nullptr);

// Runs a program to its end and returns its exit status (or -1 when it could not start
// or ended by a signal); `output` receives its standard output and error when not null.
int RunProcess(const std::string& program, const std::vector<std::string>& args,
               std::string* output = nullptr);

// Programs that must keep all of root's rights (the client's "Run" programs, its shutdown
// command) are started outside the sandbox of the service that asks for them: when systemd
// is the service manager and this process is root, as transient units of their own
// ("systemd-run --collect --quiet --unit=tarvex-run-..."), which the service's stop does not
// end either; otherwise as StartProcess and RunProcess do. $TRVX_SYSTEMD_RUN names the
// systemd-run to use, and set but empty starts everything directly (tests).
// The systemd-run in use; empty when programs are started directly.
std::string TransientUnitStarter();
// Starts `program` as StartProcess does (relative paths against our own folder), outside
// the service's sandbox. A program that is missing or not executable, or a missing working
// folder, fails here with `error` set; once handed over, what becomes of it is the service
// manager's to report.
bool StartProgramOutsideService(const std::string& program, const std::vector<std::string>& args,
                                const std::string& workDir, int* error = nullptr);
// Runs a command to its end as RunProcess does, outside the service's sandbox: under systemd
// a transient unit "tarvex-<purpose>-..." waited for, its output and exit status passed back.
int RunProcessOutsideService(const std::string& purpose, const std::string& program,
                             const std::vector<std::string>& args, std::string* output = nullptr);

// Collects finished children started with StartProcess so none stays a zombie.
void ReapChildren();

// Splits a command line into program and arguments the way a simple shell would
// (blanks separate, double quotes group, no expansion of any kind).
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

}  // namespace trvx::platform
