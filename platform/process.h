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

// Collects finished children started with StartProcess so none stays a zombie.
void ReapChildren();

// Splits a command line into program and arguments the way a simple shell would
// (blanks separate, double quotes group, no expansion of any kind).
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

}  // namespace trvx::platform
