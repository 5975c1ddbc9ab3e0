#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "tools/config/config_tool.h"
#include "tools/config/result.h"

namespace trvx {
struct ClientConfig;
class SessionClient;
}  // namespace trvx

namespace trvx::config_tool {

// What `trvx-config client mail ...` needs of the rest of the tool. A refusal of one of the
// functions ends the command as any other refusal does: MailCommand hands it on.
struct MailContext {
  Environment& env;
  // The running client's session with the right to change, or nullptr when none runs.
  std::function<Result<SessionClient*>()> session;
  // The configuration: the running client's (after `session`), else the file's.
  std::function<Result<Done>(ClientConfig&)> load;
  // --event's word as an event number; --ups's word as an index into the entries.
  std::function<Result<int>(const std::string&)> parseEvent;
  std::function<Result<size_t>(const ClientConfig&, const std::string&)> selectEntry;
  // The client's folder (its events log and language module).
  std::string clientFolder;
};

// `words` follow "client mail": list | add SERVER KEY=VALUE... | remove SERVER | test.
// `ups` and `event` are the values of --ups and --event. The tool's own refusals are said
// here; those of `ctx` are handed on.
Outcome MailCommand(const std::vector<std::string>& words, const std::string& ups,
                    const std::string& event, MailContext& ctx);

// The lines of the usage text for these commands.
const char* MailUsageText();

}  // namespace trvx::config_tool
