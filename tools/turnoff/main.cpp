// trvx-turnoff: switches a signal-line UPS off at the very end of a poweroff or halt.
//
// systemd runs it from /usr/lib/systemd/system-shutdown/ (the installation puts a link
// there) with the last step as the one argument: "poweroff", "halt", "reboot" or "kexec".
// When TrvxS was asked to switch the UPS off after the shutdown, it left TurnOff.flg
// ("<port><language>") and TurnOff.boot (the boot identifier of that start and the seconds
// since boot) in its folder (sUpsServerPath, else the folder of this program). On a poweroff
// or halt of that same start within 30 minutes of the request, with both files root's own
// in a folder only root can write, this program opens "COM<port>" through the serial port map,
// holds the switch-off signal (RTS on, DTR off) for 10 s, and, if the power is still on then,
// restores the normal levels (RTS off, DTR on). A reboot, a missing flag or a flag of an earlier
// start changes nothing. Messages go to standard error (the console), in the flag's language.
#include <iostream>
#include <string>

#include "platform/boot_id.h"
#include "platform/file_util.h"
#include "platform/registry_store.h"
#include "tools/turnoff/turn_off.h"

int main(int argc, char** argv) {
  using namespace trvx;
  if (argc != 2) {
    std::cerr << "usage: trvx-turnoff poweroff|halt|reboot|kexec\n";
    return 2;
  }
  const turnoff::Stage stage = turnoff::ParseStage(argv[1]);
  if (stage != turnoff::Stage::kPowerOff && stage != turnoff::Stage::kHalt) return 0;

  platform::RegistryStore store;
  platform::ReportUnreadableLines(store, "trvx-turnoff");
  turnoff::TurnOffOptions options;
  options.folder = store.GetString(platform::kProductKey, "sUpsServerPath").value_or("");
  if (options.folder.empty()) options.folder = platform::ExecutableDir();
  options.fallbackLanguage =
      store.GetNumber(platform::kProductKey, "dwServerLanguage").value_or(0) == 1 ? 1 : 0;
  options.bootId = platform::CurrentBootId();
  options.sinceBoot = platform::SecondsSinceBoot();
  options.log = &std::cerr;
  return turnoff::ExitCode(turnoff::RunTurnOff(stage, options));
}
