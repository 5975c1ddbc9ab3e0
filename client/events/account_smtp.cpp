#include "client/events/account_smtp.h"

#include <curl/curl.h>
#include <dlfcn.h>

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

// libcurl, and the TLS, Kerberos and LDAP libraries it brings, are loaded with the first mail
// sent through an account: loaded at the start of every client they would hold close to a
// megabyte of private memory for the life of a service that may never send one.
struct CurlLibrary {
  decltype(&curl_global_init) globalInit = nullptr;
  decltype(&curl_easy_init) init = nullptr;
  decltype(&curl_easy_setopt) setopt = nullptr;
  decltype(&curl_easy_perform) perform = nullptr;
  decltype(&curl_easy_cleanup) cleanup = nullptr;
  decltype(&curl_slist_append) listAppend = nullptr;
  decltype(&curl_slist_free_all) listFree = nullptr;
  bool Ok() const {
    return globalInit && init && setopt && perform && cleanup && listAppend && listFree;
  }
};

template <class F>
void Bind(void* library, const char* name, F& to) {
  to = reinterpret_cast<F>(::dlsym(library, name));
}

const CurlLibrary& Curl() {
  static const CurlLibrary curl = [] {
    CurlLibrary c;
    // Never unloaded: OpenSSL keeps handlers registered for the life of the process.
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (library == nullptr) return c;
    Bind(library, "curl_global_init", c.globalInit);
    Bind(library, "curl_easy_init", c.init);
    Bind(library, "curl_easy_setopt", c.setopt);
    Bind(library, "curl_easy_perform", c.perform);
    Bind(library, "curl_easy_cleanup", c.cleanup);
    Bind(library, "curl_slist_append", c.listAppend);
    Bind(library, "curl_slist_free_all", c.listFree);
    if (c.Ok()) c.globalInit(CURL_GLOBAL_DEFAULT);
    return c;
  }();
  return curl;
}

}  // namespace

void InitCurlOnce() { Curl(); }

AccountOutcome SendWithAccount(const AccountMail& mail, const std::atomic<bool>& cancel) {
  const CurlLibrary& lib = Curl();
  AccountOutcome outcome;
  CURL* curl = lib.Ok() ? lib.init() : nullptr;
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
  const std::string host =
      a.server.find(':') != std::string::npos ? "[" + a.server + "]" : a.server;
  const std::string url = std::string(scheme) + "://" + host + ":" + std::to_string(a.port) + "/" +
                          (mail.helo == "." ? std::string() : mail.helo);
  curl_slist* recipients = lib.listAppend(nullptr, ("<" + mail.recipient + ">").c_str());

  lib.setopt(curl, CURLOPT_URL, url.c_str());
  lib.setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  lib.setopt(curl, CURLOPT_NOSIGNAL, 1L);
  lib.setopt(curl, CURLOPT_USE_SSL,
             a.security == MailSecurity::kNone ? static_cast<long>(CURLUSESSL_NONE)
                                               : static_cast<long>(CURLUSESSL_ALL));
  lib.setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  lib.setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!a.caFile.empty()) lib.setopt(curl, CURLOPT_CAINFO, a.caFile.c_str());
  if (!a.login.empty()) {
    lib.setopt(curl, CURLOPT_USERNAME, a.login.c_str());
    lib.setopt(curl, CURLOPT_PASSWORD, a.password.c_str());
  }
  lib.setopt(curl, CURLOPT_MAIL_FROM, ("<" + a.sender + ">").c_str());
  lib.setopt(curl, CURLOPT_MAIL_RCPT, recipients);
  lib.setopt(curl, CURLOPT_UPLOAD, 1L);
  lib.setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(mail.message.size()));
  lib.setopt(curl, CURLOPT_READFUNCTION, ReadBody);
  lib.setopt(curl, CURLOPT_READDATA, &t);
  lib.setopt(curl, CURLOPT_NOPROGRESS, 0L);
  lib.setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
  lib.setopt(curl, CURLOPT_XFERINFODATA, &t);
  lib.setopt(curl, CURLOPT_VERBOSE, 1L);
  lib.setopt(curl, CURLOPT_DEBUGFUNCTION, Watch);
  lib.setopt(curl, CURLOPT_DEBUGDATA, &t);
  const long limit = static_cast<long>(std::max<uint64_t>(mail.timeLimitMs, 1));
  lib.setopt(curl, CURLOPT_TIMEOUT_MS, limit);
  lib.setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, limit);

  char error[CURL_ERROR_SIZE] = {};
  lib.setopt(curl, CURLOPT_ERRORBUFFER, error);
  const CURLcode code = lib.perform(curl);
  t.error = error;
  if (code == CURLE_ABORTED_BY_CALLBACK || cancel.load()) {
    outcome.result = MAIL_STOPPED;
  } else {
    outcome.cause = code == CURLE_OK ? MailCause::kNone : CauseOf(code, t);
    outcome.result = ResultOf(outcome.cause);
  }
  outcome.answer = t.lastReply;
  lib.listFree(recipients);
  lib.cleanup(curl);
  return outcome;
}

}  // namespace trvx
