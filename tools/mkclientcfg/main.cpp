// trvx-mkclientcfg: writes a TrvxC.cfg without the dialogs, for demonstrations, tests and
// scripted installations.
//
//   trvx-mkclientcfg --folder DIR [--ups ADDRESS]... [--port N] [--language 0|1]
//                    [--shutdown-delay S] [--first-warn S] [--warn-period S]
//                    [--switch-off] [--auto-start]
//
// Every UPS gets the default actions; the options change them for the events that shut
// the computer down after a delay ("Mains failure", "Communication loss on battery").
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/model/config_file.h"
#include "common/string_table.h"
#include "platform/file_util.h"
#include "platform/journal.h"
#include "resources/catalogues.h"

namespace {

void Usage() {
  std::fputs(
      "usage: trvx-mkclientcfg --folder DIR [--ups ADDRESS]... [--port N] [--language 0|1]\n"
      "                        [--shutdown-delay S] [--first-warn S] [--warn-period S]\n"
      "                        [--switch-off] [--auto-start]\n",
      stderr);
}

// Writes `out` only on success, so a refused value leaves the caller's default in place. `end ==
// text` catches text without a number, `*end` catches a tail as in "12x", and errno catches a
// value too large for long.
bool Number(const char* text, long max, long& out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 0 || v > max) return false;
  out = v;
  return true;
}

}  // namespace

// Returns 0 once the file is written, 1 when it cannot be written and 2 for bad usage. Nothing is
// saved until all the arguments have been accepted.
int main(int argc, char** argv) {
  std::string folder;
  std::vector<std::string> ups;
  // -1 marks a time that was not given. Zero cannot do that, since Number accepts it as a real
  // value.
  long port = 8881, language = 0, delay = -1, firstWarn = -1, period = -1;
  bool switchOff = false, autoStart = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--folder" && hasValue) {
      folder = argv[++i];
    } else if (a == "--ups" && hasValue) {
      ups.push_back(argv[++i]);
    } else if (a == "--port" && hasValue && Number(argv[i + 1], 65535, port)) {
      ++i;
    } else if (a == "--language" && hasValue && Number(argv[i + 1], 1, language)) {
      ++i;
    } else if (a == "--shutdown-delay" && hasValue && Number(argv[i + 1], 86400, delay)) {
      ++i;
    } else if (a == "--first-warn" && hasValue && Number(argv[i + 1], 86400, firstWarn)) {
      ++i;
    } else if (a == "--warn-period" && hasValue && Number(argv[i + 1], 86400, period)) {
      ++i;
    } else if (a == "--switch-off") {
      switchOff = true;
    } else if (a == "--auto-start") {
      autoStart = true;
    } else {
      trvx::platform::JournalF("trvx-mkclientcfg: bad argument \"%s\"\n", a.c_str());
      Usage();
      return 2;
    }
  }
  if (folder.empty()) {
    Usage();
    return 2;
  }
  // The default warning texts are taken in the language the client will run in.
  trvx::Strings().LoadCatalogue(trvx::res::TrvxCPolish());
  if (language == 1) {
    // The module is looked up beside the executable. When it cannot be read, the run goes on with
    // the Polish texts loaded above, while the configuration still records language 1.
    const std::string module = trvx::platform::ExecutableDir() + "/TrvxC__.en";
    if (!trvx::Strings().LoadModuleFile(module)) {
      trvx::platform::JournalF("trvx-mkclientcfg: %s not readable; Polish texts used\n",
                               module.c_str());
    }
  }

  trvx::ClientConfig cfg;
  cfg.nLanguage = static_cast<uint32_t>(language);
  cfg.options.nPort = static_cast<uint32_t>(port);
  // Entries are numbered from 1 in the order of the --ups options.
  uint32_t id = 1;
  for (const std::string& address : ups) {
    auto entry = std::make_unique<trvx::CUPSConfig>();
    entry->sAddress = address;
    entry->dwId = id++;
    for (int event : {trvx::EVENT_MAINS_FAILURE, trvx::EVENT_COMM_LOSS_ON_BATTERY}) {
      trvx::CUPSEventCfg& ev = entry->aEvents[static_cast<size_t>(event)];
      // Only times given on the command line replace the entry's defaults; "--first-warn 0" does
      // set zero.
      if (delay >= 0) ev.nShutdownDelay = static_cast<uint32_t>(delay);
      if (firstWarn >= 0) ev.nFirstWarn = static_cast<uint32_t>(firstWarn);
      if (period >= 0) ev.nWarnPeriod = static_cast<uint32_t>(period);
    }
    for (trvx::CUPSEventCfg& ev : entry->aEvents) {
      // Covers each event whose action shuts the computer down, not just the two above. Unlike the
      // times, both flags are written either way: leaving out --switch-off or --auto-start sets
      // its flag to 0 whatever the default was.
      if (!ev.bShutdown) continue;
      ev.bSwitchOff = switchOff ? 1 : 0;
      ev.bAutoStart = autoStart ? 1 : 0;
    }
    cfg.aUps.push_back(std::move(entry));
  }
  // Selects the first entry by its index in aUps, not by its dwId. Without any --ups the list is
  // empty and the option keeps its default.
  if (!cfg.aUps.empty()) cfg.options.nSelected = 0;
  const trvx::ConfigFile file(folder);
  if (!file.SaveConfig(cfg)) {
    trvx::platform::JournalF("trvx-mkclientcfg: cannot write %s\n", file.CfgPath().c_str());
    return 1;
  }
  std::printf("%s: %zu UPS device(s), server port %ld\n", file.CfgPath().c_str(), cfg.aUps.size(),
              port);
  return 0;
}
