/*
 * Sends the e-mails that UPS events ask for, one at a time on the main thread, and queues the
 * rest. SendMail either starts a job or queues it. StartMail then picks one of two paths: an SMTP
 * dialogue driven by socket signals, where each reply triggers the next command, or a worker
 * thread when the server has an entry in the accounts file. Both paths, and each failure, time-out
 * or cancellation, end in FinishMail, which reports the result and starts the next queued job.
 * current_, cause_ and answer_ describe the mail under way and are overwritten when the next one
 * starts.
 */
#include "client/events/mail_sender.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QHostAddress>
#include <QHostInfo>
#include <QTcpSocket>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "client/events/account_smtp.h"
#include "client/events/event_log.h"
#include "common/codepage.h"
#include "common/single_line.h"
#include "common/string_table.h"
#include "platform/clock.h"
#include "platform/host_info.h"
#include "platform/journal.h"

namespace trvx {

// A worker thread sending one account mail. `cancel` asks it to end; `finished` is set
// (under the relay's lock) just before it returns, so joining it then never waits.
struct MailWorker {
  // Atomic because the main thread sets it while the worker reads it without a lock.
  std::atomic<bool> cancel{false};
  // A plain bool, so both the write in the worker and the read in ReapWorkers happen under the
  // relay's mutex.
  bool finished = false;
  std::thread thread;
};

// The sender as the workers see it: cleared under the lock when the sender goes, so no
// outcome is posted to an object that no longer exists.
struct MailRelay {
  // Guards target and the finished flag of the workers. A worker holds it while posting its
  // outcome, so the sender cannot go away between the check of target and the post.
  std::mutex mutex;
  CMailSender* target = nullptr;
};

namespace {

constexpr const char* kEncodedWordStart = "=?iso-8859-2?Q?";
// The length of kEncodedWordStart, 15 characters; the two must change together.
constexpr int kEncodedWordStartColumn = 15;
// A byte adds at most 3 columns, so a word checked at column 70 can reach 73, and the closing "?="
// makes 75, the longest encoded word RFC 2047 allows.
constexpr int kFoldColumn = 70;
constexpr size_t kMaxLookupName = 256;

// A server given as an address needs no lookup (the forms inet_addr accepts).
bool ParseDotted(const std::string& server, QHostAddress& address) {
  in_addr addr{};
  if (::inet_aton(server.c_str(), &addr) == 0 || addr.s_addr == INADDR_NONE) return false;
  // QHostAddress expects host byte order, while inet_aton gives network order.
  address = QHostAddress(ntohl(addr.s_addr));
  return true;
}

// "Date:" in English whatever the process locale is.
std::string MailDate(std::time_t now) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm t{};
  gmtime_r(&now, &t);
  // Time 0 gives "Thu, 01 Jan 1970 00:00:00 UTC". The remainders keep both table indexes within
  // their arrays.
  return Format("%s, %02d %s %04d %02d:%02d:%02d UTC", kDays[t.tm_wday % 7], t.tm_mday,
                kMonths[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
}

// A reply is complete when it ends in CR LF and its last line is not a continuation
// line ("250-..."), so a multi-line reply split over receives counts once.
bool ReplyComplete(const std::string& reply) {
  const size_t n = reply.size();
  if (n < 2 || reply[n - 2] != '\r' || reply[n - 1] != '\n') return false;
  // The search starts at n - 3 so that it skips the final CR LF and finds the one before it. For
  // "250-a", "250 b", each with CR LF, n is 14, the break is found at 5 and the last line starts
  // at 7; its fourth character is a blank, so the reply is complete. With only the first line
  // received, start is 0 and the '-' keeps the reply open.
  const size_t prev = n >= 4 ? reply.rfind("\r\n", n - 3) : std::string::npos;
  const size_t start = prev == std::string::npos ? 0 : prev + 2;
  return !(n - 2 - start >= 4 && reply[start + 3] == '-');
}

}  // namespace

// For a failure the parts are joined as cause text, "(0x03)" and then the server's words; a part
// that is empty is left out together with its separator.
std::string MailOutcomeText(const MailOutcome& outcome) {
  if (outcome.result == MAIL_DONE) return outcome.answer;
  std::string text = MailCauseText(outcome.cause);
  text += (text.empty() ? "" : " ") + Format("(0x%02X)", outcome.result);
  if (!outcome.answer.empty()) {
    text += "; " + FormatText(LoadStr(CMailSender::kServerAnswerId), outcome.answer);
  }
  return text;
}

std::string QEncodeSubject(std::string_view subject) {
  if (!HasNationalChars(subject)) return std::string(subject);
  std::string out = kEncodedWordStart;
  int column = kEncodedWordStartColumn;
  for (unsigned char c : subject) {
    // Folding before the next byte, not after the last one, so no encoded word is empty.
    if (column > kFoldColumn) {
      out += "?=\r\n ";
      out += kEncodedWordStart;
      column = kEncodedWordStartColumn;
    }
    if (IsNationalChar(c)) {
      out += Format("=%02X", ToIso88592(c));
      // An escape takes three columns: a code page 1250 0xB9 becomes ISO-8859-2 0xB1 and is
      // written "=B1".
      column += 3;
    } else if (c >= 0x20 && c <= 0x7E && c != '=' && c != '?' && c != '_') {
      // Q encoding writes a blank as '_', which is why a real '_', like '=' and '?', has to take
      // the escaped branch below.
      out.push_back(c == ' ' ? '_' : static_cast<char>(c));
      column += 1;
    } else {
      out += Format("=%02X", c);
      column += 3;
    }
  }
  out += "?=";
  return out;
}

// Each piece is one line including its break. "a", line feed, ".b" gives "a" with CR LF and then
// "..b"; the last piece stays without a break when the text has none, and an empty text gives no
// pieces.
std::vector<std::string> MailBodyPieces(std::string_view text, bool& national, bool stuffDots) {
  national = false;
  std::vector<std::string> pieces;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    const bool hasBreak = end != std::string_view::npos;
    end = hasBreak ? end + 1 : text.size();
    std::string piece;
    piece.reserve(end - pos + 2);
    if (stuffDots && text[pos] == '.') piece.push_back('.');
    for (size_t i = pos; i < end; ++i) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (IsNationalChar(c)) {
        c = ToIso88592(c);
        national = true;
      }
      piece.push_back(static_cast<char>(c));
    }
    // A piece that is only a line feed has size 1, so the size test comes before looking at the
    // character in front of the feed.
    if (hasBreak && (piece.size() < 2 || piece[piece.size() - 2] != '\r')) {
      piece.insert(piece.size() - 1, 1, '\r');
    }
    pieces.push_back(std::move(piece));
    pos = end;
  }
  return pieces;
}

std::string HeloNameFrom(const std::string& host, const std::string& official) {
  std::string helo;
  // Host "ups1" with "ups1.example.pl" gives "example.pl"; with "ups1" it gives "ups1"; with
  // "ups10.example.pl" the next character is no dot, so the full name is kept. An official name
  // that does not begin with the host gives ".".
  if (!host.empty() && official.compare(0, host.size(), host) == 0) {
    helo = official.size() > host.size() && official[host.size()] == '.'
               ? official.substr(host.size() + 1)
               : official;
  }
  return helo.empty() ? "." : helo;
}

// Resolves in the calling thread and may block for as long as the resolver takes; the constructor
// uses LookUpHost on another thread instead.
std::string DefaultHeloName() {
  char host[256] = {};
  // The last byte of the zeroed buffer is never offered to gethostname, so a cut name still ends
  // in a zero.
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return ".";
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* result = nullptr;
  std::string official;
  if (::getaddrinfo(host, nullptr, &hints, &result) == 0 && result) {
    if (result->ai_canonname) official = result->ai_canonname;
    ::freeaddrinfo(result);
  }
  return HeloNameFrom(host, official);
}

// Starts with "." through the other constructor, so mails can be sent at once; those started
// before the lookup ends announce ".".
CMailSender::CMailSender(const UpsList& ups, const CEventLog& log, const platform::Clock& clock,
                         uint16_t port, QObject* parent)
    : CMailSender(ups, log, clock, port, ".", parent) {
  heloHost_ = platform::HostName();
  if (heloHost_.empty()) return;
  // The lookup gets its own copy of the name and so reads nothing of this object from the other
  // thread.
  const std::string name = heloHost_;
  heloLookup_ = std::make_unique<platform::OffThread<platform::HostLookupResult>>(
      [name] { return platform::LookUpHost(name); });
  heloNotifier_ = platform::WhenDone(*heloLookup_, this, [this] { OnHeloLookupDone(); });
}

void CMailSender::OnHeloLookupDone() {
  std::optional<platform::HostLookupResult> result;
  if (heloLookup_) result = heloLookup_->Take();
  if (!result) return;
  // This runs from the notifier's own callback, so the notifier is handed to DropLater rather than
  // destroyed here.
  platform::DropLater(heloNotifier_, this);
  heloLookup_.reset();
  helo_ = HeloNameFrom(heloHost_, result->officialName);
}

void CMailSender::SetHeloName(std::string name) {
  // A lookup still running is dropped first; otherwise its late result would overwrite the name
  // given here.
  heloNotifier_.reset();
  heloLookup_.reset();
  helo_ = std::move(name);
}

CMailSender::CMailSender(const UpsList& ups, const CEventLog& log, const platform::Clock& clock,
                         uint16_t port, std::string heloName, QObject* parent)
    : QObject(parent),
      ups_(ups),
      log_(log),
      clock_(clock),
      port_(port),
      helo_(std::move(heloName)) {
  // Shared with each worker thread, so the mutex outlives the sender for a worker that is still
  // ending.
  relay_ = std::make_shared<MailRelay>();
  relay_->target = this;
  accountsPath_ = MailAccountsPath();
  // libcurl is opened, and set up once, by the first mail sent through an account; its
  // set-up is guarded, so worker threads do not race over it.
}

// Ends everything without reporting: no log line, no done call and no MailFinished. StopMail has
// to run before this if queued mails are to be logged as stopped.
CMailSender::~CMailSender() {
  {
    // The lock is released before the joins below, because a worker needs it to end and joining
    // while holding it would deadlock.
    std::lock_guard<std::mutex> lock(relay_->mutex);
    relay_->target = nullptr;
  }
  if (lookupId_ != -1) QHostInfo::abortHostLookup(lookupId_);
  lookupId_ = -1;
  CloseSocket();
  // Moves the current worker into retired_, so the loop below joins it too.
  EndWorker();
  // A cancelled transfer notices within about a second; only the exit waits for that.
  for (const auto& worker : retired_) {
    worker->cancel = true;
    if (worker->thread.joinable()) worker->thread.join();
  }
  queue_.clear();
}

// The event is the entry's nEvent; when that is outside the event table, nothing is sent.
void CMailSender::SendMail(const CUPSConfig& entry) {
  if (entry.nEvent < 0 || entry.nEvent >= kEventCount) return;
  const CUPSEventCfg& e = entry.aEvents[entry.nEvent];
  SendMail(MailJob{entry.dwId,
                   e.sSmtpServer,
                   e.sMailFrom + "@" + e.sSmtpServer,
                   e.sMailTo,
                   e.sSubject,
                   e.sMailText,
                   false,
                   {}});
}

// Shares the queue with the event mails. When the mail fails at once, done runs before this
// returns.
bool CMailSender::SendTestMail(const CUPSConfig& entry, int event,
                               std::function<void(const MailOutcome&)> done) {
  if (event < 0 || event >= kEventCount) return false;
  const CUPSEventCfg& e = entry.aEvents[event];
  if (e.sMailTo.empty() || e.sSmtpServer.empty() || e.sMailFrom.empty()) return false;
  SendMail(MailJob{entry.dwId, e.sSmtpServer, e.sMailFrom + "@" + e.sSmtpServer, e.sMailTo,
                   e.sSubject, e.sMailText, false, std::move(done)});
  return true;
}

void CMailSender::SendMail(MailJob job) {
  job.cancelled = false;
  // During FinishMail the sender may look idle although current_ is still being reported, so
  // finishing_ also sends the job to the queue.
  if (Busy() || finishing_) {
    queue_.push_back(std::move(job));
    return;
  }
  current_ = std::move(job);
  if (!StartMail()) {
    FinishMail(MAIL_CONNECT_FAILED, false,
               cause_ != MailCause::kNone ? cause_ : MailCause::kCannotConnect);
  }
}

// Queued jobs are only marked and stay in place, so that FinishMail still answers their done and
// emits MailFinished when it reaches them. They are marked before the current mail ends, because
// ending it starts the next unmarked job.
void CMailSender::CancelMail(uint32_t upsId) {
  for (MailJob& job : queue_) {
    if (job.upsId == upsId) job.cancelled = true;
  }
  if (Busy() && current_.upsId == upsId) {
    current_.cancelled = true;
    FinishMail(MAIL_NONE, false);
  }
}

void CMailSender::CheckMailTimeout() {
  ReapWorkers();
  // The limit covers the whole mail, lookup and connection included; exactly 60000 ms still
  // passes.
  if (Busy() && clock_.NowMs() - startMs_ > kMailTimeoutMs) {
    FinishMail(MAIL_TIMEOUT, false, MailCause::kTimeout);
  }
}

void CMailSender::StopMail() {
  if (Busy()) FinishMail(MAIL_STOPPED, true);
}

// True means a socket or worker is under way and will end in FinishMail later. False means nothing
// is left open, and the caller must report the failure, with cause_ holding the reason if one is
// known.
bool CMailSender::StartMail() {
  startMs_ = clock_.NowMs();
  cause_ = MailCause::kNone;
  answer_.clear();
  // Every one of these goes into an SMTP command or a header line: a CR or LF in it would
  // add commands (a second RCPT TO) or header lines of its own. Such a mail is not sent.
  for (const std::string* field :
       {&current_.server, &current_.sender, &current_.recipient, &current_.subject, &helo_}) {
    if (HasLineBreak(*field)) {
      cause_ = MailCause::kBadSettings;
      return false;
    }
  }
  // Read for every mail, so a changed account counts from the next mail on; the file is
  // small and local.
  std::string why;
  const auto accounts = LoadMailAccounts(accountsPath_, &why);
  // The same reason is journaled once rather than for every mail. A good load clears the
  // remembered reason, so a later refusal is journaled again.
  if (!why.empty() && why != accountsRefused_) {
    JournalLine("TrvxC: " + accountsPath_ + " is not used: " + why);
  }
  accountsRefused_ = why;
  if (accounts) {
    if (const MailAccount* account = FindMailAccount(*accounts, current_.server)) {
      return StartAccountMail(*account);
    }
  }
  state_ = 0;
  connected_ = false;
  reply_.clear();
  // Created before the lookup, so Busy() is true while the name is being resolved and other mails
  // keep waiting.
  socket_ = new QTcpSocket(this);
  connect(socket_, &QTcpSocket::connected, this, [this] { OnConnect(0); });
  connect(socket_, &QTcpSocket::readyRead, this, &CMailSender::OnReceive);
  connect(socket_, &QTcpSocket::disconnected, this, &CMailSender::OnClose);
  connect(socket_, &QTcpSocket::errorOccurred, this,
          [this](QAbstractSocket::SocketError error) { OnSocketError(static_cast<int>(error)); });

  QHostAddress address;
  if (!ParseDotted(current_.server, address)) {
    const std::string name = current_.server.substr(0, kMaxLookupName);
    lookupId_ =
        QHostInfo::lookupHost(QString::fromLatin1(name.data(), static_cast<int>(name.size())), this,
                              &CMailSender::OnLookupDone);
    return true;
  }
  if (Connect(address)) return true;
  // Closed here so that Busy() is false again by the time the caller reports the failure.
  CloseSocket();
  return false;
}

// connectToHost can report an error before it returns. While starting_ is set, OnSocketError only
// records it, so FinishMail is not entered again from inside its own loop.
bool CMailSender::Connect(const QHostAddress& address) {
  starting_ = true;
  startFailed_ = false;
  socket_->connectToHost(address, port_);
  starting_ = false;
  return !startFailed_;
}

void CMailSender::OnLookupDone(const QHostInfo& info) {
  // An answer to an earlier lookup, whose mail has already ended, is ignored.
  if (info.lookupId() != lookupId_) return;
  lookupId_ = -1;
  const QHostAddress* first = nullptr;
  const QList<QHostAddress> addresses = info.addresses();
  for (const QHostAddress& a : addresses) {
    // Only IPv4 is used; a name with no IPv4 address ends as kNameNotFound.
    if (a.protocol() == QAbstractSocket::IPv4Protocol) {
      first = &a;
      break;
    }
  }
  if (info.error() != QHostInfo::NoError || !first) {
    CloseSocket();
    FinishMail(MAIL_CONNECT_FAILED, false, MailCause::kNameNotFound);
  } else if (!socket_ || !Connect(*first)) {
    CloseSocket();
    FinishMail(MAIL_CONNECT_FAILED, false, MailCause::kCannotConnect);
  }
}

void CMailSender::OnConnect(int error) {
  if (error != 0) {
    FinishMail(MAIL_CONNECT_FAILED, false, MailCause::kCannotConnect);
    return;
  }
  connected_ = true;
  // The server speaks first, so state 1 waits for its greeting and nothing is sent yet.
  state_ = 1;
  reply_.clear();
}

void CMailSender::OnSocketError(int error) {
  if (starting_) {
    startFailed_ = true;
    return;
  }
  if (!socket_) return;
  if (!connected_) {
    // Error 0 would mean success to OnConnect, so it is replaced by -1.
    OnConnect(error == 0 ? -1 : error);
  } else if (error == QAbstractSocket::RemoteHostClosedError) {
    OnClose();
  } else {
    FinishMail(MAIL_PROTOCOL_ERROR, false, MailCause::kServerClosed);
  }
}

void CMailSender::OnReceive() {
  QTcpSocket* const socket = socket_;
  // HandleReply can end this mail and open a socket for the next one, so the loop goes on only
  // while socket_ is still the socket it began with.
  while (socket && socket_ == socket && socket->bytesAvailable() > 0) {
    // An unfinished reply that fills all 513 bytes leaves no room, which gives an empty chunk and
    // ends the mail.
    const size_t room = kReplyCapacity - reply_.size();
    const QByteArray chunk = room > 0 ? socket->read(static_cast<qint64>(room)) : QByteArray();
    if (chunk.isEmpty()) {  // a reply longer than the buffer, or a failed read
      FinishMail(MAIL_PROTOCOL_ERROR, false, MailCause::kUnexpectedReply);
      return;
    }
    reply_.append(chunk.constData(), static_cast<size_t>(chunk.size()));
    if (ReplyComplete(reply_)) {
      const std::string reply = reply_.substr(0, reply_.size() - 2);
      reply_.clear();
      HandleReply(reply);
    }
  }
}

void CMailSender::OnClose() {
  QTcpSocket* const socket = socket_;
  if (!socket) return;
  OnReceive();  // what arrived together with the close comes first
  if (socket_ != socket) return;
  // State 7 means the server has already accepted the message with 250, so a close without a reply
  // to QUIT still counts as sent.
  FinishMail(state_ == 7 ? MAIL_DONE : MAIL_PROTOCOL_ERROR, false,
             state_ == 7 ? MailCause::kNone : MailCause::kServerClosed);
}

void CMailSender::HandleReply(const std::string& reply) {
  // The reply to QUIT says nothing about the mail.
  if (state_ != 7) answer_ = ServerAnswerText(reply);
  bool expected = true;
  // Records whether the code was right, separately from whether the next command could be sent;
  // the failure branch needs to tell the two apart.
  auto begins = [&](const char* code) {
    expected = reply.compare(0, 3, code) == 0;
    return expected;
  };
  bool ok = false;
  // The state is the reply being waited for: 1 greeting, 2 HELO, 3 MAIL FROM, 4 RCPT TO, 5 DATA, 6
  // the message, 7 QUIT.
  switch (state_) {
    case 1:
      ok = begins("220") && SendText(Format("HELO %s\r\n", helo_.c_str()));
      break;
    case 2:
      ok = begins("250") && SendText(Format("MAIL FROM: <%s>\r\n", current_.sender.c_str()));
      break;
    case 3:
      ok = begins("250") && SendText(Format("RCPT TO: <%s>\r\n", current_.recipient.c_str()));
      break;
    case 4:
      ok = begins("250") && SendText("DATA\r\n");
      break;
    case 5:
      ok = begins("354") && SendMessage();
      break;
    case 6:
      ok = begins("250") && SendText("QUIT\r\n");
      break;
    case 7:
      if (begins("221") || begins("250")) {
        FinishMail(MAIL_DONE, false);
      } else {
        FinishMail(MAIL_PROTOCOL_ERROR, false, MailCause::kUnexpectedReply);
      }
      // FinishMail may have started the next mail already, so state_ must not be advanced after
      // it.
      return;
    default:
      expected = false;
      break;
  }
  if (!ok) {
    // A refusal names what was refused; a right reply whose answer could not be sent
    // means the connection broke.
    static constexpr MailCause kRefused[] = {
        MailCause::kUnexpectedReply, MailCause::kUnexpectedReply,  MailCause::kUnexpectedReply,
        MailCause::kSenderRefused,   MailCause::kRecipientRefused, MailCause::kMessageRefused,
        MailCause::kMessageRefused};
    // A "550" in state 4 gives kRecipientRefused; a "250" there whose DATA could not be written
    // gives kServerClosed.
    const MailCause cause =
        !expected ? kRefused[state_ >= 0 && state_ <= 6 ? state_ : 0] : MailCause::kServerClosed;
    FinishMail(MAIL_PROTOCOL_ERROR, false, cause);
    return;
  }
  ++state_;
}

// The socket buffers the bytes, so true means they were accepted for sending, not that they have
// arrived.
bool CMailSender::SendText(const std::string& text) {
  if (!socket_) return false;
  return socket_->write(text.data(), static_cast<qint64>(text.size())) ==
         static_cast<qint64>(text.size());
}

// `national` concerns the body alone, since an encoded subject names its own charset. The blank
// line at the end separates header and body.
std::string CMailSender::MessageHeader(bool national) const {
  std::string header = Format("Date: %s\r\nFrom: <%s>\r\nSubject: %s\r\nTo: <%s>\r\n",
                              MailDate(clock_.WallTime()).c_str(), current_.sender.c_str(),
                              QEncodeSubject(current_.subject).c_str(), current_.recipient.c_str());
  header += national ? "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=\"iso-8859-2\"\r\n"
                       "Content-Transfer-Encoding: 8bit\r\n\r\n"
                     : "\r\n";
  return header;
}

bool CMailSender::SendMessage() {
  bool national = false;
  // The body is split first because the header must already say whether it holds national letters.
  const std::vector<std::string> pieces = MailBodyPieces(current_.text, national);
  if (!SendText(MessageHeader(national))) return false;
  for (const std::string& piece : pieces) {
    if (!SendText(piece)) return false;
  }
  return SendText("\r\n.\r\n");
}

void CMailSender::CloseSocket() {
  QTcpSocket* const socket = socket_;
  if (!socket) return;
  // Cleared and disconnected first, so that nothing the closing socket signals can reach the mail
  // that follows.
  socket_ = nullptr;
  connected_ = false;
  state_ = 0;
  disconnect(socket, nullptr, this, nullptr);
  if (socket->state() == QAbstractSocket::ConnectedState) {
    // The write side is shut and the arrived bytes are read because closing TCP with unread data
    // can send a reset, which may cost the server the QUIT.
    socket->write("QUIT\r\n");
    socket->flush();
    const int fd = static_cast<int>(socket->socketDescriptor());
    if (fd >= 0) {
      ::shutdown(fd, SHUT_WR);
      // Only what has already arrived is read: this never waits.
      socket->readAll();
      char buf[50];
      while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
      }
    }
  }
  socket->abort();
  // This can run inside one of the socket's own signals, so deletion waits for the event loop.
  socket->deleteLater();
}

bool CMailSender::StartAccountMail(const MailAccount& account) {
  // Set before MessageHeader is called, which takes the From address from current_.
  current_.sender = account.sender;
  AccountMail mail;
  mail.account = account;
  mail.helo = helo_;
  mail.recipient = current_.recipient;
  mail.timeLimitMs = kMailTimeoutMs;
  bool national = false;
  const std::vector<std::string> pieces = MailBodyPieces(current_.text, national, false);
  mail.message = MessageHeader(national);
  for (const std::string& piece : pieces) mail.message += piece;
  // libcurl ends the message with ".\r\n" after a line break: the same bytes as the plain
  // dialogue's "\r\n.\r\n".
  mail.message += "\r\n";

  auto worker = std::make_shared<MailWorker>();
  try {
    // The thread works on its own copy of the mail and shares only the worker and the relay with
    // this object.
    worker->thread = std::thread([worker, relay = relay_, mail = std::move(mail)] {
      const AccountOutcome outcome = SendWithAccount(mail, worker->cancel);
      std::lock_guard<std::mutex> lock(relay->mutex);
      worker->finished = true;
      if (CMailSender* target = relay->target) {
        // Queued, so OnAccountDone runs in the sender's thread and not in the worker's.
        QMetaObject::invokeMethod(
            target, [target, worker, outcome] { target->OnAccountDone(worker, outcome); },
            Qt::QueuedConnection);
      }
    });
  } catch (const std::system_error&) {
    cause_ = MailCause::kCannotConnect;
    return false;
  }
  // The outcome cannot arrive before this assignment, because the queued call waits for the event
  // loop of the thread running here.
  worker_ = std::move(worker);
  return true;
}

void CMailSender::OnAccountDone(const std::shared_ptr<MailWorker>& worker,
                                const AccountOutcome& outcome) {
  // The queued call holds a reference to its worker, so the pointer cannot have been reused for a
  // newer one.
  if (worker != worker_) return;  // ended meanwhile (time-out, cancelled, stopped)
  answer_ = outcome.answer;
  FinishMail(outcome.result, false, outcome.cause);
}

// Only asks the worker to end and sets it aside, so the main thread does not wait. A worker that
// finished normally comes here too and is joined by a later ReapWorkers.
void CMailSender::EndWorker() {
  if (!worker_) return;
  worker_->cancel = true;
  retired_.push_back(std::move(worker_));
  worker_.reset();
}

void CMailSender::ReapWorkers() {
  std::lock_guard<std::mutex> lock(relay_->mutex);
  std::erase_if(retired_, [](const std::shared_ptr<MailWorker>& worker) {
    if (!worker->finished) return false;
    // Needed before the worker is dropped, since destroying a joinable std::thread ends the
    // program.
    worker->thread.join();
    return true;
  });
}

void CMailSender::JournalLine(const std::string& line) const {
  if (journal_) {
    journal_(line);
  } else {
    // The line is passed as an argument, so a '%' in a server's answer is not read as a format.
    platform::JournalF("%s\n", line.c_str());
  }
}

void CMailSender::Journal(int result, const CUPSConfig* entry) const {
  std::string message;
  const int code = result == MAIL_STOPPED ? LOG_MAIL_STOPPED : LOG_MAIL_ERROR;
  CEventLog::EventText(code, MailLogParam(result, cause_), message);
  std::string line = (entry ? UpsName(*entry) + ": " : std::string()) + message + " - " +
                     current_.server + ", " + current_.recipient;
  if (!answer_.empty()) line += "; " + FormatText(LoadStr(kServerAnswerId), answer_);
  // The parts are joined in code page 1250 and converted to UTF-8 once, here.
  JournalLine("TrvxC: " + Cp1250ToUtf8(line));
}

// The entry is looked up by its id because it may have been removed while the mail waited or ran.
// The journal gets the failure in any case, then without the UPS name.
void CMailSender::LogResult(int result) {
  if (result == MAIL_DONE) return;
  const CUPSConfig* entry = nullptr;
  for (const auto& ups : ups_) {
    if (ups->dwId == current_.upsId) {
      entry = ups.get();
      break;
    }
  }
  Journal(result, entry);
  // A test mail is answered to whoever asked; the events log keeps what happened to events.
  if (!entry || current_.done) return;  // the entry was removed meanwhile
  const int code = result == MAIL_STOPPED ? LOG_MAIL_STOPPED : LOG_MAIL_ERROR;
  log_.WriteEvent(*entry, 9, code, MailLogParam(result, cause_),
                  listFor_ ? listFor_(*entry) : nullptr);
}

// Ends current_ and goes on through the queue until a mail starts or none is left. Jobs that fail
// to start are handled by the loop, not by recursion, so a long queue does not deepen the stack.
void CMailSender::FinishMail(int result, bool stop, MailCause cause) {
  // A mail handed in while this runs (by a MailFinished receiver) joins the queue.
  finishing_ = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{finishing_};
  for (;;) {
    if (lookupId_ != -1) {
      QHostInfo::abortHostLookup(lookupId_);
      lookupId_ = -1;
    }
    CloseSocket();
    EndWorker();
    cause_ = result == MAIL_DONE || result == MAIL_STOPPED ? MailCause::kNone : cause;
    // Has to come before done is moved out below, because LogResult reads current_.done to
    // recognise a test mail.
    if (result != MAIL_NONE && !current_.cancelled) LogResult(result);
    if (current_.done) {
      // Whoever asked hears the end even when there is nothing to log.
      const auto done = std::move(current_.done);
      current_.done = nullptr;
      // MAIL_NONE reaches the asker as MAIL_STOPPED, while MailFinished still carries the raw
      // result.
      done(MailOutcome{result == MAIL_NONE ? MAIL_STOPPED : result, cause_, answer_});
    }
    emit MailFinished(current_.upsId, result);
    if (queue_.empty()) return;
    current_ = std::move(queue_.front());
    queue_.pop_front();
    cause_ = MailCause::kNone;
    answer_.clear();
    // With `stop` and three jobs waiting, none is started: each goes round the loop as
    // MAIL_STOPPED and is logged unless cancelled. Without `stop`, only the cancelled ones are
    // passed over.
    if (stop || current_.cancelled) {
      if (result != MAIL_NONE) result = MAIL_STOPPED;
      continue;
    }
    if (StartMail()) return;
    result = MAIL_CONNECT_FAILED;
    cause = cause_ != MailCause::kNone ? cause_ : MailCause::kCannotConnect;
  }
}

}  // namespace trvx
