#pragma once

#include <functional>
#include <memory>
#include <string>

#include "client/model/config_file.h"

class QObject;

namespace trvx {

namespace platform {
class FileWatch;
}
class ConfigChanges;

// Writing TrvxC.cfg and taking what root changes in it from outside: saves held while a
// change of several parts is made, a save queued behind results still waiting, and a file
// that does not load left alone with the saves going beside it. Its own part because
// whether and where a save goes depends on what the file holds now, which only it follows.
class ConfigSaving {
 public:
  // What the saves ask of the engine.
  struct Hooks {
    // False once the file proved unreadable: defaults never replace it.
    std::function<bool()> writable;
    // False once the exit sequence has begun.
    std::function<bool()> live;
    // A save was made (or went beside the file), successful or not.
    std::function<void()> saved;
    // Applies an outside change root made (`password`: the options password changed too).
    std::function<void(const ConfigChanges&, ClientConfig& proposed, bool password)> apply;
  };

  ConfigSaving(QObject* context, ConfigFile& file, const ClientConfig& cfg, Hooks hooks);
  ~ConfigSaving();

  // Writes the running configuration now; true when it was written, or is held.
  bool Save();
  // While held, Save only notes that a save is due: a change that touches several parts is
  // written once, by the Save after the hold ends.
  void Hold(bool hold) { held_ = hold; }
  // Saves once after the results already waiting are taken.
  void Queue();
  // Follows TrvxC.cfg for changes made outside the client (root replacing or editing it).
  void Watch();
  // Takes a change made a moment ago, which the last save must not write over, and stops
  // following the file.
  void StopWatching();

 private:
  // A file that loads is taken as a session of root's image would be; one that does not is
  // left alone, said once, and the saves go beside it until it loads.
  void TakeOutsideChange();
  void RefuseOutsideChange(const std::string& bytes, const std::string& why);

  QObject* context_;
  ConfigFile& file_;
  const ClientConfig& cfg_;
  Hooks hooks_;
  bool held_ = false;
  // A save is posted to the event loop; later requests join it.
  bool queued_ = false;
  std::unique_ptr<platform::FileWatch> watch_;
  // What TrvxC.cfg holds as far as this run knows (read at start, or saved last).
  std::string knownBytes_;
  // The outside file that did not load, as it was said (said once).
  std::string refusedBytes_;
  // The file on disk does not load: saves go beside it.
  bool outsideUnloadable_ = false;
};

}  // namespace trvx
