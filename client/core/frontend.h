#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include "client/core/monitor_view.h"
#include "client/core/session_protocol.h"
#include "client/core/window_host.h"
#include "client/events/event_log.h"
#include "client/model/config_file.h"

class QLocalSocket;

namespace trvx {

struct FrontEndSettings {
  // Session sockets to try, in order (the first that answers is used, and tried first
  // again after the service went away).
  std::vector<std::string> paths;
  // How often a lost service is called again.
  std::chrono::milliseconds reconnect{3000};
  // How long the first contact and each command may take.
  std::chrono::milliseconds wait{5000};
  // The service's folder, whose events log the log viewer reads (group "tarvex" may).
  std::string logFolder = ".";
};

// How a desktop run goes on after its first call to the service.
enum class FrontEndStart {
  kShow,          // attached: the service's window
  kShowLost,      // the service is installed but does not answer: the lost-service window,
                  // calling it again every few seconds
  kMonitorAlone,  // no service on this computer: the program monitors by itself
  kNotMember,     // say "not a member of group tarvex" and end
  kRefused,       // say the service's reason and end
  kEndQuietly,    // started by the session's autostart for a user it is not meant for: a
                  // line in the journal, no window
};

// TrvxC in a desktop session while the service protects the computer: the same main window,
// tray, dialogs and warnings, but what they show comes from the service's frames and every
// change goes back to it as a command. It binds no UDP port, writes no client file, runs no
// action and never shuts anything down. When the service goes away the window says so, the
// tray shows the alarm picture, open dialogs close without applying, and the service is
// called again every few seconds; once back, the fresh image and state are shown.
//
// It is the window's host (WindowHost) and drives the window through the same MonitorView
// calls the monitoring controller makes.
class FrontEnd : public QObject, public WindowHost {
 public:
  // kNotMember: the socket (its folder) refuses this user: not a member of group tarvex.
  enum class AttachResult { kAttached, kNoService, kNotMember, kRefused, kUntrusted };

  FrontEnd(MonitorView& view, const platform::Clock& clock, FrontEndSettings settings,
           int language = 0, QObject* parent = nullptr);
  ~FrontEnd() override;

  // The first contact, waiting for the hello, the image and the state. kNoService: nobody answers
  // on any path; kNotMember: a path refused this user; kRefused: the service said no
  // (`reason`); kUntrusted: a socket answered but its server runs neither as root nor as this
  // user (`reason` names the socket and the user).
  AttachResult Attach(std::string& reason);
  // The language stored in the service's configuration (valid after Attach).
  uint32_t ServiceLanguage() const;
  // The language the window's texts are in (0 Polish, 1 English).
  void SetLanguageInEffect(int language) { language_ = language; }
  // Shows the first image and state; Run calls it.
  void Start();
  // Start, then the event loop until EndDialog. Returns the code it was ended with.
  int Run();

  // While this says a dialog is open, a new image is kept and shown when it closes: the
  // dialog holds the entries it edits.
  void SetBusy(std::function<bool()> busy) { busy_ = std::move(busy); }
  // Shows an image kept while a dialog was open (also done at every state).
  void ShowPendingImage();

  bool Lost() const { return lost_; }
  bool CanChange() const { return (hello_.rights & session::kRightChange) != 0; }
  // What the menus offer besides the lock, from the hello's rights and the connection.
  CommandRights Rights() const;
  const session::Hello& Hello() const { return hello_; }
  uint64_t Revision() const { return revision_; }
  bool Alarm() const { return alarm_; }

  // --- WindowHost
  ClientConfig& Config() override { return cfg_; }
  const CEventLog& EventLog() const override;
  const platform::Clock& Clock() const override { return clock_; }
  int Language() const override { return language_; }
  CUPSConfig* Monitored() override;
  bool Ended() const override { return ended_ || lost_; }
  bool RunEnded() const override { return ended_; }
  void EndDialog(int code) override;
  bool ClosesOnlyWindow() const override { return true; }
  bool ApplyDevices(const UpsDevicesEdit& edit) override;
  bool ApplyOptions(const OptionsValues& values) override;
  bool OptionsNeedPassword() const override { return !CanChange(); }
  // The image never carries the hash, only the service's word that one is stored.
  bool PasswordSet() override { return image_.hasPassword; }
  PasswordAnswer CheckPassword(std::string_view typed) override;
  void SetLanguage(uint32_t language) override;
  void SelectMonitored(int32_t index) override;
  void TasksChanged() override { SendImage(); }
  bool EntrySettingsChanged() override { return SendImage(); }
  void DisplaySettingsChanged() override { SendImage(); }
  bool ClearLog(uint32_t id) override;
  bool SendTestMail(uint32_t id, int event, TestMailDone done) override;

 private:
  static constexpr size_t kMaxTestMails = 4;
  static constexpr uint32_t kServiceLostId = 57727;
  void TestMailAnswered(const session::Reply& reply);
  struct RemoteWarning {
    std::unique_ptr<CUPSConfig> entry;  // what the window names and where it opens
    std::string text;
  };

  bool Connect(const std::string& path);
  bool AttachDone() const;
  void OnReadable();
  void OnGone();
  void TryAgain();
  void Handle(const std::string& frame);
  void OnHello(const session::Hello& h);
  void OnImage(session::Image image);
  void OnState(const session::State& state);
  void OnLogLine(const session::LogLine& line);
  void OnWarning(const session::Warning& w);
  void OnMessageBox(const session::MessageBoxFrame& m);
  void OnReply(const session::Reply& m);
  bool OnRefused(std::string_view payload);
  // A row's decoder and handler: false when the payload does not decode.
  template <class Message, auto Handler>
  bool Decoded(std::string_view payload);
  void ShowImage(const session::Image& image);
  void ApplyState(const session::State& state);
  void ShowState();
  void UpdateMenus();
  void CloseWarnings();
  // The local configuration as an image; the selected UPS is the service's own, so it is
  // written as the service's image had it.
  std::string ImageBytes();
  // Sends the local configuration when it differs from the service's image; on a refusal
  // says why and shows the service's image again. False when nothing was applied.
  bool SendImage();
  // Sends a command and waits for its reply (the event loop runs meanwhile). False when
  // the service went away or did not answer in time.
  bool Call(const std::string& frame, uint32_t request, session::Reply& reply);
  void Refusal(const session::Reply& reply);

  MonitorView& view_;
  const platform::Clock& clock_;
  FrontEndSettings settings_;
  int language_;
  CEventLog log_;
  CEventLog noLog_;

  QLocalSocket* socket_ = nullptr;
  // Why the last socket was refused before a frame was read from it: its server is not
  // trusted (TrustedServer).
  std::string untrusted_;
  size_t pathIndex_ = 0;
  session::FrameReader reader_;
  QTimer reconnect_;
  QEventLoop loop_;
  QEventLoop* waiting_ = nullptr;
  QEventLoop* attaching_ = nullptr;
  uint32_t waitingFor_ = 0;
  std::optional<session::Reply> reply_;
  uint32_t request_ = 0;

  session::Hello hello_;
  bool helloSeen_ = false;
  bool imageSeen_ = false;
  bool stateSeen_ = false;
  std::string refused_;
  session::Image image_;                   // the service's latest image
  std::optional<session::Image> pending_;  // arrived while a dialog was open
  session::State state_;
  uint64_t revision_ = 0;
  int32_t serviceSelected_ = -1;
  std::string baseline_;  // ImageBytes() of the image as it came

  ClientConfig cfg_;
  std::map<uint32_t, RemoteWarning> warnings_;
  std::map<uint32_t, TestMailDone> testMails_;  // by request
  std::function<bool()> busy_;
  bool started_ = false;
  bool shown_ = false;
  bool lost_ = false;
  bool ended_ = false;
  bool alarm_ = false;
  bool localUps_ = false;
  bool namesChanged_ = false;
  int result_ = 0;

 public:
  // One frame the service sends: its type and what decodes and handles it (false when it
  // does not decode).
  struct Frame {
    session::Type type;
    bool (FrontEnd::*run)(std::string_view payload);
  };
  static const std::vector<Frame>& Frames();
};

// What a window shows of entries whose service went away: every state and reading unknown
// (never the last good values), the names kept.
void ForgetLiveState(UpsList& ups);

// A service's message box in the window's language: the text of its string id with its values
// filled in, or the service's own text when there is no id or this window does not know it.
std::string MessageBoxText(const session::MessageBoxFrame& m);

// The window's own words for a refusal, in its language (code page 1250): a text per
// reply code, a generic one for a code this window does not know.
std::string RefusalText(session::ReplyCode code);

// The language a window shows before, or without, a service to ask (0 Polish, 1 English):
// the one stored in the client's configuration in the current folder when this user may read
// it, else "dwClientLanguage" of the registry store, else the desktop's (`desktopEnglish`).
// So a user the service refuses hears why in the client's language, not the machine's.
int StoredClientLanguage(const platform::RegistryStore& registry, bool desktopEnglish);

// `serviceInstalled`: the service's unit exists (whether it runs or not); `autostarted`:
// the session's autostart entry started this run, not a person.
FrontEndStart ChooseFrontEndStart(FrontEnd::AttachResult attach, bool serviceInstalled,
                                  bool autostarted);

}  // namespace trvx
