/*
 * Sends one mail through an SMTP account with libcurl and turns the result into a cause, a coarser
 * result code and the server's last answer. SendWithAccount() configures a handle and blocks in
 * curl_easy_perform(), which calls back into ReadBody() for the message, Progress() for cancelling
 * and Watch() for the dialogue. The callbacks share one Transfer, and the verb and error text
 * gathered there let CauseOf() separate failures that libcurl reports under the same code.
 * ResultOf() then reduces the cause to the result code.
 */
#include "client/events/account_smtp.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "client/events/mail_sender.h"

namespace trvx {

namespace {

// A run of this many letters or more is not recorded as a verb: "STARTTLS", with eight, leaves
// lastVerb as it was, while "MAIL", "RCPT", "DATA" and "QUIT" fit.
constexpr size_t kVerbMax = 8;

// State of one send, handed to the callbacks as their user pointer. message and cancel are
// borrowed, so both must stay alive until curl_easy_perform() returns.
struct Transfer {
  const std::string* message = nullptr;
  size_t offset = 0;
  const std::atomic<bool>* cancel = nullptr;
  std::string lastVerb;   // the first word of the last command sent, upper case
  std::string lastReply;  // the last reply line received before QUIT
  std::string partial;    // a reply line not ended yet
  std::string error;      // libcurl's message of the failure
};

size_t ReadBody(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Hands out the message in pieces: 20000 bytes through a buffer of 16384 go as 16384 and then
  // 3616. At the end n is 0, which libcurl takes as the end of the data.
  const size_t n = std::min(size * count, t->message->size() - t->offset);
  std::memcpy(buffer, t->message->data() + t->offset, n);
  t->offset += n;
  return n;
}

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A value other than 0 makes libcurl stop the transfer with CURLE_ABORTED_BY_CALLBACK.
  return static_cast<Transfer*>(user)->cancel->load() ? 1 : 0;
}

// Follows the dialogue without keeping what could reveal the login: of a command only its
// verb ("AUTH"), never its arguments; of a reply, the text.
int Watch(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (type == CURLINFO_HEADER_OUT) {
    std::string verb;
    for (size_t i = 0; i < size && verb.size() < kVerbMax; ++i) {
      const auto c = static_cast<unsigned char>(data[i]);
      if (!std::isalpha(c)) break;
      verb.push_back(static_cast<char>(std::toupper(c)));
    }
    // A continuation of a SASL exchange has no verb: it stays with the AUTH before it.
    if (!verb.empty() && verb.size() < kVerbMax) t->lastVerb = verb;
  } else if (type == CURLINFO_HEADER_IN && t->lastVerb != "QUIT") {
    t->partial.append(data, std::min<size_t>(size, 1024));
    if (t->partial.size() > 1024) t->partial.resize(1024);
    // A reply can arrive in pieces; one without its line end waits in partial for the next call.
    if (!t->partial.empty() && t->partial.back() == '\n') {
      t->lastReply = ServerAnswerText(t->partial);
      t->partial.clear();
    }
  }
  return 0;
}

MailCause CauseOf(CURLcode code, const Transfer& t) {
  // Expects a failure: CURLE_OK has no case of its own and would end up as kUnexpectedReply, so
  // the caller handles success itself.
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return MailCause::kNameNotFound;
    case CURLE_COULDNT_CONNECT:
      return MailCause::kCannotConnect;
    case CURLE_PEER_FAILED_VERIFICATION:
      // libcurl reports both with one code; its message names the host name check
      // ("... does not match target host name", "no alternative certificate subject name
      // matches target host name", OpenSSL's "hostname mismatch").
      return t.error.find("host name") != std::string::npos ||
                     t.error.find("hostname") != std::string::npos
                 ? MailCause::kTlsNameMismatch
                 : MailCause::kTlsUntrusted;
    case CURLE_USE_SSL_FAILED:
      return MailCause::kNoStartTls;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
      return MailCause::kTlsFailed;
    case CURLE_LOGIN_DENIED:
    case CURLE_AUTH_ERROR:
      return MailCause::kLoginRefused;
    case CURLE_OPERATION_TIMEDOUT:
      return MailCause::kTimeout;
    case CURLE_SEND_ERROR:
    case CURLE_UPLOAD_FAILED:
      // libcurl says the same for a refused MAIL FROM, RCPT TO or DATA: the command tells.
      if (t.lastVerb == "MAIL") return MailCause::kSenderRefused;
      if (t.lastVerb == "RCPT") return MailCause::kRecipientRefused;
      if (t.lastVerb == "DATA") return MailCause::kMessageRefused;
      return MailCause::kServerClosed;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
      return MailCause::kServerClosed;
    default:
      return MailCause::kUnexpectedReply;
  }
}

int ResultOf(MailCause cause) {
  switch (cause) {
    case MailCause::kNone:
      return MAIL_DONE;
    case MailCause::kNameNotFound:
    case MailCause::kCannotConnect:
    case MailCause::kTlsUntrusted:
    case MailCause::kTlsNameMismatch:
    case MailCause::kTlsFailed:
    case MailCause::kNoStartTls:
      return MAIL_CONNECT_FAILED;
    case MailCause::kTimeout:
      return MAIL_TIMEOUT;
    default:
      // Refused logins, senders, recipients and messages all end here, as do closed connections;
      // only the cause still tells them apart.
      return MAIL_PROTOCOL_ERROR;
  }
}

}  // namespace

void InitCurlOnce() {
  static std::once_flag once;
  // curl_global_init() must run before the first handle is made. call_once lets several sending
  // threads arrive together: one runs it and the others wait until it is done.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

AccountOutcome SendWithAccount(const AccountMail& mail, const std::atomic<bool>& cancel) {
  InitCurlOnce();
  AccountOutcome outcome;
  CURL* curl = curl_easy_init();
  if (!curl) {
    outcome.result = MAIL_CONNECT_FAILED;
    outcome.cause = MailCause::kCannotConnect;
    return outcome;
  }
  const MailAccount& a = mail.account;
  Transfer t;
  t.message = &mail.message;
  t.cancel = &cancel;

  // The URL's path is the name announced in EHLO.
  const char* scheme = a.security == MailSecurity::kTls ? "smtps" : "smtp";
  // A colon in the server name marks an IPv6 address, which a URL needs in brackets so that the
  // port after it can be told apart.
  const std::string host =
      a.server.find(':') != std::string::npos ? "[" + a.server + "]" : a.server;
  // A helo of "." leaves the path empty, and libcurl then chooses the name to announce by itself.
  const std::string url = std::string(scheme) + "://" + host + ":" + std::to_string(a.port) + "/" +
                          (mail.helo == "." ? std::string() : mail.helo);
  // libcurl copies the string into the list, so the temporary may go. The list itself is not
  // copied by CURLOPT_MAIL_RCPT and must live until the transfer is over.
  curl_slist* recipients = curl_slist_append(nullptr, ("<" + mail.recipient + ">").c_str());

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // Keeps libcurl from using signals for its timeouts, which would affect the whole process when
  // mail is sent from a thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // With the plain "smtp" scheme, CURLUSESSL_ALL demands STARTTLS: a server that does not offer it
  // ends the send with CURLE_USE_SSL_FAILED, hence kNoStartTls, instead of going on unencrypted.
  curl_easy_setopt(curl, CURLOPT_USE_SSL,
                   a.security == MailSecurity::kNone ? static_cast<long>(CURLUSESSL_NONE)
                                                     : static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // Without a file of its own the account uses libcurl's default CA certificates.
  if (!a.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, a.caFile.c_str());
  if (!a.login.empty()) {
    curl_easy_setopt(curl, CURLOPT_USERNAME, a.login.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, a.password.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_MAIL_FROM, ("<" + a.sender + ">").c_str());
  curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients);
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(mail.message.size()));
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadBody);
  curl_easy_setopt(curl, CURLOPT_READDATA, &t);
  // Progress is off by default, and Progress() would not be called; cancelling during the transfer
  // depends on this.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  // Watch() is called only in verbose mode; being set as the debug function, it also replaces
  // libcurl's output to stderr.
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, Watch);
  curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &t);
  // libcurl reads a total timeout of 0 as no limit, so a time limit of 0 becomes 1 ms and the send
  // still ends at once.
  const long limit = static_cast<long>(std::max<uint64_t>(mail.timeLimitMs, 1));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limit);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, limit);

  // Starts empty because libcurl may fail without writing a message. The handle keeps the pointer,
  // so the buffer has to outlast the transfer.
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  const CURLcode code = curl_easy_perform(curl);
  // Must be copied before CauseOf(), which searches this text to tell a host name mismatch from an
  // untrusted certificate.
  t.error = error;
  // The flag is read again because a cancel can arrive after the last Progress() call; the outcome
  // is then MAIL_STOPPED whatever code libcurl returned.
  if (code == CURLE_ABORTED_BY_CALLBACK || cancel.load()) {
    outcome.result = MAIL_STOPPED;
  } else {
    outcome.cause = code == CURLE_OK ? MailCause::kNone : CauseOf(code, t);
    outcome.result = ResultOf(outcome.cause);
  }
  outcome.answer = t.lastReply;
  curl_slist_free_all(recipients);
  curl_easy_cleanup(curl);
  return outcome;
}

}  // namespace trvx
