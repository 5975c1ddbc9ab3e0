#include "client/core/controller/config_saving.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QObject>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "client/core/config_changes.h"
#include "platform/file_util.h"
#include "platform/file_watch.h"
#include "platform/journal.h"

namespace trvx {

ConfigSaving::ConfigSaving(QObject* context, ConfigFile& file, const ClientConfig& cfg, Hooks hooks)
    : context_(context), file_(file), cfg_(cfg), hooks_(std::move(hooks)) {}

ConfigSaving::~ConfigSaving() = default;

bool ConfigSaving::Save() {
  // Defaults never replace a file that could not be read.
  if (!hooks_.writable()) return false;
  if (held_) return true;
  bool saved = false;
  if (outsideUnloadable_) {
    // Root's own file stays until root mends it; what this run would have written waits
    // beside it.
    const std::string aside = file_.CfgPath() + ".new";
    saved = platform::WriteFileAtomic(aside, WriteConfigBytes(cfg_), 0600);
    std::fprintf(
        stderr, "TrvxC: %s is not the client's to replace (it does not load): %s %s\n",
        file_.CfgPath().c_str(),
        saved ? "the configuration is saved as" : "the configuration could not be saved as",
        aside.c_str());
  } else {
    saved = file_.SaveConfig(cfg_);
    if (saved) knownBytes_ = WriteConfigBytes(cfg_);
  }
  hooks_.saved();
  return saved;
}

void ConfigSaving::Queue() {
  // Results that are already waiting are taken first and the file is written once after
  // them: a save per result would make a start with many named entries quadratic.
  if (queued_) return;
  queued_ = true;
  QMetaObject::invokeMethod(
      context_,
      [this] {
        queued_ = false;
        if (hooks_.live()) Save();
      },
      Qt::QueuedConnection);
}

void ConfigSaving::Watch() {
  std::string bytes;
  knownBytes_ = platform::ReadFile(file_.CfgPath(), bytes) ? bytes : std::string();
  watch_ = std::make_unique<platform::FileWatch>(file_.CfgPath(), context_,
                                                 [this] { TakeOutsideChange(); });
  if (!watch_->Active()) {
    platform::JournalF("TrvxC: changes of %s made outside the client are not watched: %s\n",
                       file_.CfgPath().c_str(), std::strerror(errno));
  }
}

void ConfigSaving::StopWatching() {
  if (watch_) TakeOutsideChange();
  watch_.reset();
}

void ConfigSaving::TakeOutsideChange() {
  if (!hooks_.live() || !hooks_.writable()) return;
  const std::string path = file_.CfgPath();
  std::string bytes;
  if (!platform::ReadFile(path, bytes)) {
    const int error = errno;
    if (error == ENOENT) {
      // Removed: the running configuration is all there is; it is written again, and said.
      platform::JournalF("TrvxC: %s was removed; the running configuration is saved again\n",
                         path.c_str());
      outsideUnloadable_ = false;
      refusedBytes_.clear();
      Save();
      return;
    }
    RefuseOutsideChange(bytes, platform::FileErrorText(error != 0 ? error : EIO));
    return;
  }
  if (bytes == knownBytes_) return;  // our own save, or nothing new
  // Only root (the client itself) can write the folder; a file of anyone else was not put
  // there by a person entitled to change the protection.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid()) {
    RefuseOutsideChange(bytes, "it does not belong to the client's user");
    return;
  }
  ClientConfig proposed;
  if (!ReadConfigBytes(bytes, proposed)) {
    RefuseOutsideChange(bytes, "it does not load");
    return;
  }
  proposed.options.UpgradeLegacyPassword();
  const ConfigChanges changes(cfg_, proposed);
  if (changes.Error() != ConfigChanges::Problem::kNone) {
    RefuseOutsideChange(bytes, changes.Reason());
    return;
  }
  const bool wasRefused = outsideUnloadable_;
  outsideUnloadable_ = false;
  refusedBytes_.clear();
  knownBytes_ = bytes;
  const bool password = proposed.options.sPassword != cfg_.options.sPassword;
  platform::JournalF("TrvxC: %s was changed outside the client: %zu change%s taken%s%s\n",
                     path.c_str(), changes.List().size(), changes.List().size() == 1 ? "" : "s",
                     password ? ", the options password too" : "",
                     wasRefused ? " (the file loads again: saves go to it again)" : "");
  // Root's change, applied the way a session of root's is, and saved once.
  Hold(true);
  hooks_.apply(changes, proposed, password);
  Hold(false);
  Save();
}

void ConfigSaving::RefuseOutsideChange(const std::string& bytes, const std::string& why) {
  outsideUnloadable_ = true;
  if (!refusedBytes_.empty() && bytes == refusedBytes_) return;  // said once
  refusedBytes_ = bytes.empty() ? std::string(1, '\0') : bytes;
  platform::JournalF(
      "TrvxC: %s was changed outside the client and is not taken: %s; it is left as it "
      "is, the running configuration stays, and saves go to %s.new until it loads\n",
      file_.CfgPath().c_str(), why.c_str(), file_.CfgPath().c_str());
}

}  // namespace trvx
