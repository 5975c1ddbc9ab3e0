#pragma once

#include <QObject>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/config_changes.h"
#include "client/core/image_checks.h"
#include "client/core/monitor_view.h"
#include "client/core/password_checks.h"
#include "client/core/session_protocol.h"
#include "client/core/session_rights.h"
#include "platform/journal.h"

class QLocalServer;
class QLocalSocket;

namespace trvx {

class CMonitorController;
struct EventLogRow;

// The service side of the session socket: every window and `trvx-config` attached to the
// running client. It sends each session the configuration image, the live state after every
// monitor pass, new log lines, warnings and message boxes, and applies the sessions'
// commands through the controller's own commands, so a change from a session follows the
// same rules and saves the same way as one from a dialog.
//
// Nothing here waits for a session: frames are queued per session, and a session whose
// queue grows past its bound (it does not read) is closed. A command is handled in three
// steps: what it changes (ConfigChanges), whether the session's rights cover every change
// (the rights table), then the change itself. Password hashing runs on one worker thread
// for the whole service; frames are capped per session (small without the right to
// change), all sessions but root's and the client's user's share a memory budget, and a few
// slots are kept for those two.
//
// It hears the engine's news as the window does: a warning that opens, shows again or closes
// is told to it and goes out at the end of the pass; no pass looks through every entry.
class SessionServer : public QObject, public MonitorNews {
 public:
  // Decides who a peer is. It may also rewrite the credentials: a test stands its
  // connections, which all come from one user, for several users.
  using Classifier = std::function<session::Role(PeerCredentials&)>;

  // `classify` decides who a peer is; empty: root, the user this process runs as and the
  // members of group "tarvex".
  explicit SessionServer(CMonitorController& controller, Classifier classify = {},
                         QObject* parent = nullptr);
  ~SessionServer() override;

  bool Listen(const std::string& path, std::string& error);
  // Hands every session what it was sent, without waiting for any, and closes them all.
  void Close();
  const std::string& Path() const { return path_; }

  // --- what the controller reports
  // A monitor pass ended: state and the warnings told of since the last pass go out.
  void OnPassDone();
  // An answer changed an entry's state: the state goes out now rather than at the pass's end.
  void OnStateChanged();
  void WarningChanged(const CUPSConfig& entry, WarningChange what) override;
  // The configuration was saved: a new image goes out when the stored part changed.
  void OnConfigSaved();
  void OnLogLine(uint32_t id, const EventLogRow& row);
  // `textId` and `values`: what a window renders the text from in its own language (0: the
  // text has no string id).
  void OnMessageBox(const std::string& text, session::Icon icon, uint32_t textId = 0,
                    std::vector<std::string> values = {});
  // A message every window must show for as long as this run lasts: sent now and to every
  // session that attaches later.
  void AddStandingNotice(const std::string& text, uint32_t textId, std::vector<std::string> values);

  size_t SessionCount() const { return sessions_.size(); }
  // Whether a window of user `uid` that shows the warnings is attached (a watch-only tool
  // such as trvx-config never counts).
  bool WindowShowsWarnings(uid_t uid) const;
  uint64_t Revision() const { return revision_; }
  // Bytes a session may have waiting beyond the current image before it is dropped.
  void SetQueueLimit(size_t bytes) { queueLimit_ = bytes; }
  // Bytes all sessions but root's and the client's user's may hold together (frames half
  // read, frames waiting to be sent) before the one going over is dropped.
  void SetMemoryBudget(size_t bytes) { budget_ = bytes; }
  // Bytes the sessions hold now (as the budget counts them, every session included).
  size_t HeldBytes() const;

  static constexpr int kMaxSessions = 128;
  // Slots only root and the client's user may take: a flood of members never locks them out.
  static constexpr int kKeptSlots = 8;
  // Sessions one user other than root and the client's user may hold at once: a member who
  // opens hundreds never leaves the other members without a slot.
  static constexpr int kSessionsPerUser = 8;
  // Refusals within a minute past which a session is closed: a window or a tool is refused
  // now and then, a loop that sends refused commands is not a person.
  static constexpr int kMaxRefusals = 100;
  static constexpr uint64_t kRefusalPeriodMs = 60'000;
  static constexpr size_t kDefaultQueueLimit = 8u * 1024 * 1024;
  static constexpr size_t kDefaultMemoryBudget = 64u * 1024 * 1024;
  // Password jobs waiting or running at once, for the whole service; one per session.
  static constexpr size_t kPasswordQueue = 4;
  // Images being checked or waiting, one per session: each holds up to two images.
  static constexpr size_t kImageQueue = 4;

 private:
  struct Session;
  // Wrong passwords, counted for the whole service: a pause after each, growing to a minute,
  // that no peer escapes by coming back under another user.
  struct Failures {
    int count = 0;
    uint64_t notBeforeMs = 0;
  };
  // A warning a user other than root and the client's user chose not to see again: the
  // entry's event that runs (its start tells it from the next event of the same kind).
  struct Hidden {
    int8_t event = -1;
    uint64_t start = 0;
    bool operator==(const Hidden&) const = default;
  };
  struct WarningSeen {
    bool open = false;
    uint64_t nextWarn = 0;
    // What a window renders from: a new event or text under an open window is news too.
    int8_t event = -1;
    std::string warnText;
    bool operator==(const WarningSeen&) const = default;
  };

  void OnConnection();
  void OnReadable(Session* s);
  // `cause`: as for Log, when the peer can make the line repeat.
  void Drop(Session* s, const std::string& why, bool tell, const char* cause = nullptr);
  void Reap();
  bool Send(Session* s, const std::string& frame);
  void Broadcast(const std::string& frame);
  void Handle(Session* s, const std::string& frame);
  void ApplyImage(Session* s, session::ApplyImage& cmd);
  void OnImageChecked(ImageChecks::Result r);
  void SetPassword(Session* s, const session::SetPassword& cmd);
  void CheckPassword(Session* s, const session::CheckPassword& cmd);
  void ClearLog(Session* s, const session::EntryCommand& cmd);
  void DontShowAgain(Session* s, const session::EntryCommand& cmd);
  void TestMail(Session* s, const session::TestMail& cmd);
  void ShowsWarnings(Session* s, const session::EntryCommand& cmd);
  // A row's decoder and handler: false when the payload does not decode. The right the row
  // names is checked between the two.
  template <class Message, auto Handler>
  bool Decoded(Session* s, std::string_view payload, std::optional<ChangeKind> needs);
  void Reply(Session* s, uint32_t request, session::ReplyCode code, const std::string& reason);
  bool Stale(Session* s, uint32_t request, uint64_t revision);
  // Checks one kind of change against the rights table; answers the refusal.
  bool May(Session* s, uint32_t request, ChangeKind kind);
  void ApplyChanges(const ConfigChanges& changes, ClientConfig& in);
  void OnPasswordDone(PasswordChecks::Result r);
  Session* Find(uint64_t serial);
  uint8_t RightsFor(const Session& s) const;
  // The frame cap of a session: the whole cap with the right to change, else the current
  // image and a few KiB.
  uint32_t FrameCapFor(const Session& s) const;
  bool Exempt(const Session& s) const;
  // Drops `s` when it holds more than its share: true when it was dropped.
  bool OverBudget(Session* s, size_t adding);
  session::Hello HelloFor(const Session& s) const;
  // Sends a new hello to every session whose rights changed (lock, password).
  void RefreshRights();
  const std::string& ImageFrame();
  // The live state of every entry; only the entries whose state changed since the last
  // frame are encoded again.
  std::string StateFrame();
  // The open warnings as Show frames, by entry.
  std::vector<std::pair<uint32_t, std::string>> OpenWarnings() const;
  // `cause`: a line that a peer can make repeat; written once, then counted and summarised.
  void Log(const Session* s, const std::string& line, const char* cause = nullptr);
  // A command refused for want of a right: counted, and past the bound the session is closed.
  void CountRefusal(Session* s);
  // Writes the refusal and closes `socket`, which is not (or no longer) a session.
  void Refuse(QLocalSocket* socket, const std::string& why);
  // Forgets the choices whose event ended.
  void ForgetEndedChoices();
  // Whether the sessions of `uid` are spared the warning of entry `id`.
  bool HiddenFor(uid_t uid, uint32_t id) const;
  // Sends a warning frame of entry `id` to every session that has not hidden it.
  void SendWarning(uint32_t id, const std::string& frame);
  // The frames of the warnings told of since the last pass, in the list's order.
  std::vector<std::pair<uint32_t, std::string>> TakeWarningFrames();

  CMonitorController& controller_;
  Classifier classify_;
  QLocalServer* server_ = nullptr;
  std::string path_;
  std::vector<std::unique_ptr<Session>> sessions_;
  std::vector<std::string> standingNotices_;  // encoded message-box frames
  bool reapQueued_ = false;
  Failures failures_;
  uint64_t nextSerial_ = 0;
  size_t budget_ = kDefaultMemoryBudget;
  // The warnings as the sessions were last sent them, by entry (open ones only).
  std::map<uint32_t, WarningSeen> warnings_;
  // Entries whose warning was told of since the last pass end.
  std::set<uint32_t> warningNews_;
  // Per user, per entry: the warnings that user's sessions are spared.
  std::map<uid_t, std::map<uint32_t, Hidden>> hidden_;
  platform::RepeatedLines repeated_;
  // Each entry's block of the state frame as last encoded, by its place in the list.
  struct EntryBlock {
    session::EntryState state;
    std::string bytes;
  };
  std::vector<EntryBlock> entryBlocks_;
  std::string stateBlocks_;  // the blocks laid end to end, kept for its capacity
  std::string image_;
  std::string imageFrame_;
  uint64_t imageFrameRevision_ = 0;
  bool imageFramePassword_ = false;
  uint64_t revision_ = 0;
  bool applying_ = false;
  size_t queueLimit_ = kDefaultQueueLimit;
  int testMails_ = 0;  // test mails asked for and not ended yet
  static constexpr int kMaxTestMails = 4;
  // Last members, so destroyed first: their threads end before anything they report to.
  ImageChecks images_;
  PasswordChecks passwords_;

 public:
  // One command a session may send: its frame, what decodes and handles it, and the change
  // whose right it needs (none: every session may send it; an image checks each of its own
  // changes against the rights table instead).
  struct Command {
    session::Type type;
    bool (SessionServer::*run)(Session* s, std::string_view payload,
                               std::optional<ChangeKind> needs);
    std::optional<ChangeKind> needs;
  };
  static const std::vector<Command>& Commands();
};

}  // namespace trvx
