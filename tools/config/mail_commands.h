#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "tools/config/config_tool.h"

namespace trvx {
struct ClientConfig;
class SessionClient;
}  // namespace trvx

namespace trvx::config_tool {

// What `trvx-config client mail ...` needs of the rest of the tool. The functions may throw
// the tool's refusals; they end the command as any other refusal does.
struct MailContext {
  Environment& env;
  // The running client's session with the right to change, or nullptr when none runs.
  std::function<SessionClient*()> session;
  // The configuration: the running client's (after `session`), else the file's.
  std::function<void(ClientConfig&)> load;
  // --event's word as an event number; --ups's word as an index into the entries.
  std::function<int(const std::string&)> parseEvent;
  std::function<size_t(const ClientConfig&, const std::string&)> selectEntry;
  // The client's folder (its events log and language module).
  std::string clientFolder;
};

// `words` follow "client mail": list | add SERVER KEY=VALUE... | remove SERVER | test.
// `ups` and `event` are the values of --ups and --event.
int MailCommand(const std::vector<std::string>& words, const std::string& ups,
                const std::string& event, MailContext& ctx);

// The lines of the usage text for these commands.
const char* MailUsageText();

}  // namespace trvx::config_tool
