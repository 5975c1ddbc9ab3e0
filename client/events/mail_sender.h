#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <QObject>
#include <QPointer>

#include "client/events/mail_accounts.h"
#include "client/events/mail_cause.h"
#include "client/model/config_file.h"
#include "platform/host_info.h"
#include "platform/off_thread.h"

class QHostAddress;
class QHostInfo;
class QSocketNotifier;
class QTcpSocket;

namespace trvx {

namespace platform {
class Clock;
}  // namespace platform
class CEventLog;
class EventList;

// Results of one mail (also logged as "0x%02X").
enum MailResult : int {
  MAIL_NONE = 0,  // end without reporting
  MAIL_STOPPED = 1,
  MAIL_CONNECT_FAILED = 2,
  MAIL_PROTOCOL_ERROR = 3,
  MAIL_TIMEOUT = 4,
  MAIL_DONE = 5,
};

// How a mail ended, for whoever asked for it (a test mail).
struct MailOutcome {
  int result = MAIL_NONE;
  MailCause cause = MailCause::kNone;
  std::string answer;  // the server's last reply before QUIT, printable ASCII
};

// A queued mail.
struct MailJob {
  uint32_t upsId = 0;
  std::string server;
  std::string sender;  // user@server; an account's own address replaces it
  std::string recipient;
  std::string subject;  // code page 1250
  std::string text;     // code page 1250, lines end in CR LF
  bool cancelled = false;
  // A test mail: told how it ended, never written to the events log.
  std::function<void(const MailOutcome&)> done;
};

// How a mail ended, for a person, in the program's language (code page 1250): the server's
// answer when it took the mail, else the cause, the result code and what the server said.
std::string MailOutcomeText(const MailOutcome& outcome);

// RFC 2047 "Q" encoding of a subject with national letters, folded into several encoded
// words; a subject without them is returned unchanged.
std::string QEncodeSubject(std::string_view subject);
// Splits the body at line feeds, doubles a leading '.' of every piece and maps the
// national letters to ISO-8859-2; `national` tells whether any was mapped. A bare line feed
// is sent as CR LF, which SMTP requires. `stuffDots` false leaves the dots to libcurl.
std::vector<std::string> MailBodyPieces(std::string_view text, bool& national,
                                        bool stuffDots = true);
// The domain announced in HELO: the DNS domain of this host, its full name, or ".".
std::string DefaultHeloName();
// The same from a host name and the official name its lookup gave.
std::string HeloNameFrom(const std::string& host, const std::string& official);

struct AccountOutcome;
struct MailWorker;

// A small SMTP client for the e-mail/SMS action: one mail at a time, the others wait in a
// first-in first-out queue; host lookup and connection never block; every mail gets 60
// seconds. A server with an entry in the mail accounts file is sent to by libcurl on a
// worker thread (TLS, login), whose outcome comes back to the main thread; any other gets
// the plain port-25 dialogue on the main thread's event loop. Failures are written to the
// events log (codes 14 and 15, with their cause) for the mail's UPS entry when it still
// exists, and to the journal. Main thread only.
class CMailSender : public QObject {
  Q_OBJECT

 public:
  static constexpr uint64_t kMailTimeoutMs = 60000;

  // `ups` and `log` must outlive the sender. `port` is 25 in production.
  CMailSender(const UpsList& ups, const CEventLog& log, const platform::Clock& clock,
              uint16_t port = 25, QObject* parent = nullptr);
  // With a HELO name given instead of taken from this host (tests: no name lookup at all).
  CMailSender(const UpsList& ups, const CEventLog& log, const platform::Clock& clock, uint16_t port,
              std::string heloName, QObject* parent = nullptr);
  ~CMailSender() override;

  // Returns the list the main window shows for an entry when it is the shown one, else
  // nullptr; error lines are inserted there too.
  void SetEventListProvider(std::function<EventList*(const CUPSConfig&)> provider) {
    listFor_ = std::move(provider);
  }
  void SetHeloName(std::string name);
  // The mail accounts file (default: beside the registry store).
  void SetAccountsPath(std::string path) { accountsPath_ = std::move(path); }
  // Where journal lines go (UTF-8, one line each); default: standard error.
  void SetJournal(std::function<void(const std::string&)> journal) {
    journal_ = std::move(journal);
  }
  const std::string& HeloName() const { return helo_; }

  // Sends the mail of the entry's running event (or queues it when busy).
  void SendMail(const CUPSConfig& entry);
  void SendMail(MailJob job);
  // The mail of `event` of the entry, sent now (after the mails already waiting); `done`
  // hears how it ended. Nothing goes to the events log. False (and `done` never called)
  // when the event's mail lacks a recipient, server or sender.
  bool SendTestMail(const CUPSConfig& entry, int event,
                    std::function<void(const MailOutcome&)> done);
  // Drops queued mails of that UPS and ends its current one without logging.
  void CancelMail(uint32_t upsId);
  // Called on every one-second tick: ends a mail older than 60 s with MAIL_TIMEOUT.
  void CheckMailTimeout();
  // Exit: ends the current mail and logs every queued one as stopped.
  void StopMail();

  bool Busy() const { return socket_ != nullptr || worker_ != nullptr; }
  size_t QueuedCount() const { return queue_.size(); }
  int State() const { return state_; }

 signals:
  // After every mail that ended, whether or not it was logged.
  void MailFinished(quint32 upsId, int result);

 private:
  bool StartMail();
  bool StartAccountMail(const MailAccount& account);
  void OnAccountDone(const std::shared_ptr<MailWorker>& worker, const AccountOutcome& outcome);
  void EndWorker();
  void ReapWorkers();
  std::string MessageHeader(bool national) const;
  void Journal(int result, const CUPSConfig* entry) const;
  void JournalLine(const std::string& line) const;
  bool Connect(const QHostAddress& address);
  void OnLookupDone(const QHostInfo& info);
  void OnConnect(int error);
  void OnReceive();
  void OnClose();
  void OnSocketError(int error);
  void HandleReply(const std::string& reply);
  bool SendText(const std::string& text);
  bool SendMessage();
  void FinishMail(int result, bool stop, MailCause cause = MailCause::kNone);
  void CloseSocket();
  void LogResult(int result);
  void OnHeloLookupDone();

  const UpsList& ups_;
  const CEventLog& log_;
  const platform::Clock& clock_;
  uint16_t port_;
  std::function<EventList*(const CUPSConfig&)> listFor_;

  std::deque<MailJob> queue_;
  QTcpSocket* socket_ = nullptr;
  std::shared_ptr<MailWorker> worker_;                // the account mail under way
  std::vector<std::shared_ptr<MailWorker>> retired_;  // cancelled, ending on their own
  std::shared_ptr<struct MailRelay> relay_;           // how workers reach this object
  std::string accountsPath_;
  std::string accountsRefused_;  // the last reason said about the accounts file
  std::function<void(const std::string&)> journal_;
  MailCause cause_ = MailCause::kNone;
  std::string answer_;
  int lookupId_ = -1;
  MailJob current_;
  uint64_t startMs_ = 0;
  std::string helo_;
  // This host's own name on its way through the resolver, which must not hold up the start:
  // "." is announced until it is known.
  std::string heloHost_;
  std::unique_ptr<platform::OffThread<platform::HostLookupResult>> heloLookup_;
  std::unique_ptr<QSocketNotifier> heloNotifier_;
  int state_ = 0;
  bool connected_ = false;
  bool starting_ = false;  // inside connectToHost: errors are the start's failure
  bool startFailed_ = false;
  bool finishing_ = false;  // inside FinishMail: a new mail waits for its loop
  std::string reply_;       // up to kReplyCapacity bytes
  static constexpr size_t kReplyCapacity = 513;

 public:
  static constexpr uint32_t kServerAnswerId = 57721;
};

}  // namespace trvx
