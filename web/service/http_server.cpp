/*
 * Answers HTTP requests through libmicrohttpd, with each connection on its own thread. Start
 * checks the options and opens the socket; from then on Dispatch passes the library's callbacks to
 * Handle, which refuses other methods and bodies, checks the Host name of a plain service, asks
 * Admitted about the login and runs the matching route's handler. The answer leaves through Queue,
 * or through QueueStream when the handler asks for an event stream. The threads share the atomic
 * stream counter and the two login maps, which loginMutex_ guards; options_ is written before the
 * daemon starts and only read afterwards.
 */
#include "web/service/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/journal.h"
#include "web/service/recorder.h"

namespace trvx::web {

namespace {

constexpr const char* kRealm = "Tarvex";
constexpr int64_t kGoodLoginMs = 5 * 60 * 1000;
constexpr size_t kMaxGoodLogins = 256;
constexpr size_t kMaxPauses = 4096;
constexpr int64_t kMaxPauseMs = 60'000;

// What every answer carries: pages may load only what this service serves, and no
// inline script or style; nothing sniffs a type, frames the pages or leaks a referrer.
const std::pair<const char*, const char*> kCommonHeaders[] = {
    {"Content-Security-Policy",
     "default-src 'self'; base-uri 'none'; frame-ancestors 'none'; form-action 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"X-Frame-Options", "DENY"},
};

// Marks the state of a request between libmicrohttpd's calls.
struct RequestState {
  bool bodySeen = false;
};

// The address without its port, so that all connections of one peer share one entry in pauses_.
// Peers whose address cannot be told share the entry "?".
std::string PeerAddress(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) return "?";
  char text[INET6_ADDRSTRLEN] = "?";
  const sockaddr* sa = info->client_addr;
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
  } else if (sa->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
  }
  return text;
}

// `cls` must point to exactly this map type, the type of Request::query, as the cast checks
// nothing.
MHD_Result CollectQuery(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* query = static_cast<std::map<std::string, std::string, std::less<>>*>(cls);
  // The first of a repeated name counts; a value-less name is an empty value.
  if (key != nullptr) query->emplace(key, value != nullptr ? value : "");
  return MHD_YES;
}

void AddHeaders(MHD_Response* r, const Response& response) {
  for (const auto& [name, value] : kCommonHeaders) MHD_add_response_header(r, name, value);
  MHD_add_response_header(r, "Content-Type", response.contentType.c_str());
  bool cache = false;
  for (const auto& [name, value] : response.headers) {
    MHD_add_response_header(r, name.c_str(), value.c_str());
    cache = cache || name == "Cache-Control";
  }
  // Live readings must not come from a cache, so no-store is the default; a handler that sets its
  // own Cache-Control keeps it.
  if (!cache) MHD_add_response_header(r, "Cache-Control", "no-store");
}

// The event stream of one reader, written as libmicrohttpd asks for more.
struct Stream {
  const Services* services = nullptr;
  std::atomic<unsigned>* count = nullptr;
  // What this reader has already been sent; Fill compares it with the live state to find what is
  // new.
  LiveState::Marks marks;
  // Text not yet handed to libmicrohttpd, with `offset` counting the bytes of it already taken.
  std::string pending;
  size_t offset = 0;
  bool started = false;

  // Gives back the slot that QueueStream took, so `count` must be set before a Stream can be
  // deleted.
  ~Stream() { --*count; }

  // The JSON has to be a single line: a raw line break would end the data field early. The blank
  // line at the end is what makes the browser deliver the event.
  static std::string Event(std::string_view name, const std::string& json) {
    return "event: " + std::string(name) + "\ndata: " + json + "\n\n";
  }

  // False when the stream ends (the service stops, the reader fell too far behind).
  bool Fill() {
    const LiveState& live = *services->live;
    if (!started) {
      started = true;
      // The marks are taken before the view: a change that lands between the two calls is then
      // sent twice at worst, whereas the other order could miss it.
      marks = live.Now();
      const auto view = live.Current();
      // The retry field tells the browser to reconnect 3 seconds after the stream breaks.
      pending = "retry: 3000\n\n" +
                Event("state", StateJson(*view, ShownEntries(*services, *view), services->nowMs()));
      return true;
    }
    // Blocks this connection's thread, which is why the daemon runs one per connection. After 15
    // seconds without news a comment line goes out, which browsers ignore; it keeps the connection
    // below the default idle limit of 30 seconds.
    if (!live.Wait(marks, std::chrono::seconds(15))) {
      if (live.Stopping()) return false;
      pending = ": keep-alive\n\n";
      return true;
    }
    // One view serves both the attached and the state event below, so the two cannot contradict
    // each other.
    const auto view = live.Current();
    if (view->attachSeq != marks.attach) {
      marks.attach = view->attachSeq;
      pending +=
          Event("attached", std::string("{\"time\":") + std::to_string(view->timeMs) +
                                ",\"attached\":" + (view->attached ? "true" : "false") + "}");
    }
    std::vector<LiveEvent> events;
    uint64_t last = 0;
    // Ending here also drops an attached event already in `pending`. Nothing is lost for good: a
    // browser reconnects and starts over with a full state event.
    if (!live.EventsAfter(marks.event, events, last)) return false;
    marks.event = last;
    for (const LiveEvent& e : events) pending += Event("log", EventJson(e));
    if (view->stateSeq != marks.state) {
      // Only the newest state: a reader that lags skips passes, never queues them.
      marks.state = view->stateSeq;
      pending += Event("state", StateJson(*view, view->entries, services->nowMs()));
    }
    return true;
  }

  // The stream position libmicrohttpd passes is ignored, since the text is made in order and never
  // read again. With a `max` of 4096, a pending text of 10000 bytes leaves in pieces of 4096, 4096
  // and 1808.
  static ssize_t Read(void* cls, uint64_t, char* buf, size_t max) {
    auto* s = static_cast<Stream*>(cls);
    // A loop and not a single test, because Fill may return true with nothing to send when a
    // wake-up brought no change for this reader.
    while (s->offset >= s->pending.size()) {
      s->pending.clear();
      s->offset = 0;
      if (!s->Fill()) return MHD_CONTENT_READER_END_OF_STREAM;
    }
    const size_t n = std::min(max, s->pending.size() - s->offset);
    std::memcpy(buf, s->pending.data() + s->offset, n);
    s->offset += n;
    return static_cast<ssize_t>(n);
  }

  static void Free(void* cls) { delete static_cast<Stream*>(cls); }
};

MHD_Result Dispatch(void* cls, MHD_Connection* connection, const char* url, const char* method,
                    const char*, const char*, size_t* uploadSize, void** state) {
  return static_cast<HttpServer*>(cls)->Handle(connection, url, method, uploadSize, state) != 0
             ? MHD_YES
             : MHD_NO;
}

// Runs at the end of a request however it ended, including those Handle refused on its first call,
// so the RequestState is freed here and nowhere else.
void Completed(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
  delete static_cast<RequestState*>(*state);
  *state = nullptr;
}

// A steady clock, so that setting the computer's time neither cuts a login pause short nor
// stretches it.
int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The key of goodLogins_: 32 raw bytes, not printable text.
std::string CredentialKey(std::string_view name, std::string_view password) {
  unsigned char out[32];
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, sizeof out);
  crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(name.data()), name.size());
  // The zero byte marks where the name ends; without it the name "ab" with password "c" would hash
  // the same as "a" with "bc".
  const unsigned char zero = 0;
  crypto_generichash_update(&st, &zero, 1);
  crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(password.data()),
                            password.size());
  crypto_generichash_final(&st, out, sizeof out);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

}  // namespace

// Cuts off a port and compares the rest exactly: "localhost:8890" is split at the colon, "8890"
// passes as digits and "localhost" matches. An IPv6 address needs its brackets: a bare "::1" is
// split at its first colon, and ":1" is not a number.
bool LocalHostName(std::string_view host) {
  // The port, when given, is whatever the service listens on.
  if (host.size() > 1 && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = host.substr(close + 1);
    // After the bracket may come nothing or a colon with something behind it; "[::1]:" is refused.
    if (!rest.empty() && (rest.front() != ':' || rest.size() == 1)) return false;
    host = host.substr(0, close + 1);
  } else if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    host = host.substr(0, colon);
  }
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

bool PlainAllowed(const std::string& address) { return address == "127.0.0.1" || address == "::1"; }

// Only a reference is kept, so the caller's Services must outlive the server.
HttpServer::HttpServer(const Services& services) : services_(services) {}

HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Start(const ServerOptions& options, std::string& error) {
  options_ = options;
  // Either one alone already asks for TLS, so a half-filled pair is not quietly served as plain
  // HTTP.
  const bool tls = !options.certificate.empty() || !options.key.empty();
  if (!PlainAllowed(options.address)) {
    if (options.certificate.empty() || options.key.empty()) {
      error = "listening on " + options.address +
              " needs TLS: name tls-certificate and tls-key in the settings";
      return false;
    }
    if (!options.accounts || options.accounts->users.empty()) {
      error = "listening on " + options.address +
              " needs a login: add an account to web-accounts (trvx-web account add NAME)";
      return false;
    }
  }
  if (sodium_init() < 0) {
    error = "libsodium does not start";
    return false;
  }
  sockaddr_storage addr{};
  socklen_t len = 0;
  unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL_INTERNAL_THREAD;
  // inet_pton takes numeric addresses only and returns 1 on success. IPv4 is tried first, then
  // IPv6; a host name, even "localhost", ends in the error below.
  if (auto* in = reinterpret_cast<sockaddr_in*>(&addr);
      ::inet_pton(AF_INET, options.address.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(options.port);
    len = sizeof(sockaddr_in);
  } else if (auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
             ::inet_pton(AF_INET6, options.address.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(options.port);
    len = sizeof(sockaddr_in6);
    flags |= MHD_USE_IPv6;
  } else {
    error = "not an IP address: " + options.address;
    return false;
  }
  (void)len;
  if (tls) flags |= MHD_USE_TLS;

  MHD_OptionItem items[16];
  size_t n = 0;
  auto add = [&](MHD_OPTION o, intptr_t v, void* p = nullptr) { items[n++] = {o, v, p}; };
  add(MHD_OPTION_SOCK_ADDR, 0, &addr);
  add(MHD_OPTION_CONNECTION_LIMIT, options.maxConnections);
  // 0: no bound of its own, the total alone.
  add(MHD_OPTION_PER_IP_CONNECTION_LIMIT, PlainAllowed(options.address) ? 0 : options.perAddress);
  add(MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(options.requestMemory));
  add(MHD_OPTION_CONNECTION_TIMEOUT, options.idleSeconds);
  add(MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Completed), nullptr);
  if (tls) {
    // These pointers go to the member copy and not to the caller's `options`, so the texts stay in
    // place while the daemon runs.
    add(MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(options_.key.c_str()));
    add(MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(options_.certificate.c_str()));
    add(MHD_OPTION_HTTPS_PRIORITIES, 0,
        const_cast<char*>("NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2"));
  }
  add(MHD_OPTION_END, 0);
  daemon_ = MHD_start_daemon(flags, options.port, nullptr, nullptr, &Dispatch, this,
                             MHD_OPTION_ARRAY, items, MHD_OPTION_END);
  if (daemon_ == nullptr) {
    error = "cannot listen on " + options.address + ":" + std::to_string(options.port) +
            (tls ? " (or the certificate and key do not load)" : "");
    return false;
  }
  // With port 0 the system picks the port, so the real one is read back for Port().
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  port_ = info != nullptr ? info->port : options.port;
  return true;
}

// Does nothing on a second call, so the destructor may follow an explicit Stop. Stopping the
// daemon waits for the connection threads, and an event stream may sit in its wait for up to 15
// seconds unless the live state is stopping too.
void HttpServer::Stop() {
  if (daemon_ == nullptr) return;
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

// Takes over `response.fd`: libmicrohttpd closes it along with the response, and when no response
// could be made it is closed here. A return of 0 makes the library drop the connection.
int HttpServer::Queue(MHD_Connection* connection, Response response) {
  MHD_Response* r = nullptr;
  if (response.fd >= 0) {
    r = MHD_create_response_from_fd64(response.fileSize, response.fd);
    if (r == nullptr) ::close(response.fd);
  } else {
    // Copied, because `response` is gone when this returns while the sending happens later.
    r = MHD_create_response_from_buffer(response.body.size(), response.body.data(),
                                        MHD_RESPMEM_MUST_COPY);
  }
  if (r == nullptr) return 0;
  AddHeaders(r, response);
  const MHD_Result ok = MHD_queue_response(connection, static_cast<unsigned>(response.status), r);
  // Drops only this function's reference; a queued response lives on until it is sent.
  MHD_destroy_response(r);
  return ok == MHD_YES;
}

int HttpServer::QueueStream(MHD_Connection* connection) {
  // Counts first and compares afterwards, so two threads cannot both take the last slot. With a
  // limit of 16, the 17th reader sees 17, steps back and gets 503.
  if (++streams_ > options_.maxStreams) {
    --streams_;
    return Queue(connection, ErrorResponse(503, "too many event streams"));
  }
  auto* s = new Stream;
  s->services = &services_;
  s->count = &streams_;
  // From here the response owns `s` and calls Stream::Free with its last reference, so a reader
  // that leaves gives its slot back. Only if no response was made must `s` be deleted by hand.
  MHD_Response* r =
      MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &Stream::Read, s, &Stream::Free);
  if (r == nullptr) {
    delete s;
    return 0;
  }
  Response shape;
  shape.contentType = "text/event-stream; charset=utf-8";
  AddHeaders(r, shape);
  const MHD_Result ok = MHD_queue_response(connection, MHD_HTTP_OK, r);
  MHD_destroy_response(r);
  return ok == MHD_YES;
}

// On false, `queued` holds what Handle must return to libmicrohttpd. Loopback goes without a login
// only while no accounts are set.
bool HttpServer::Admitted(MHD_Connection* connection, const std::string& peer, int& queued) {
  if (PlainAllowed(options_.address) && !options_.accounts) return true;
  char* password = nullptr;
  char* name = MHD_basic_auth_get_username_password(connection, &password);
  const std::string user = name != nullptr ? name : "";
  std::string pass = password != nullptr ? password : "";
  if (password != nullptr) {
    // Wiped before the memory returns to the heap, where the password would otherwise linger.
    sodium_memzero(password, std::strlen(password));
    MHD_free(password);
  }
  if (name != nullptr) MHD_free(name);
  // Always returns false, so callers can return its result directly. It does not use Queue because
  // a 401 needs the library's own call, which adds the challenge that makes a browser ask for a
  // login.
  auto refuse = [&](int status, const char* why) {
    Response r = ErrorResponse(status, why);
    MHD_Response* mr =
        MHD_create_response_from_buffer(r.body.size(), r.body.data(), MHD_RESPMEM_MUST_COPY);
    if (mr == nullptr) {
      queued = 0;
      return false;
    }
    AddHeaders(mr, r);
    if (status == 401) {
      queued = MHD_queue_basic_auth_fail_response(connection, kRealm, mr) == MHD_YES;
    } else {
      MHD_add_response_header(mr, "Retry-After", "60");
      queued = MHD_queue_response(connection, static_cast<unsigned>(status), mr) == MHD_YES;
    }
    MHD_destroy_response(mr);
    return false;
  };
  if (user.empty()) return refuse(401, "login needed");

  const std::string key = CredentialKey(user, pass);
  std::lock_guard lock(loginMutex_);
  const int64_t now = MonotonicMs();
  // Browsers send the credentials with every request, so this spares them the slow hash. It comes
  // before the pause check, so wrong logins from the same address do not lock out a client already
  // known. A hit does not extend the time: the password is checked again after five minutes.
  if (const auto it = goodLogins_.find(key); it != goodLogins_.end() && it->second > now) {
    sodium_memzero(pass.data(), pass.size());
    return true;
  }
  // Keeps the map bounded. An entry goes once its pause has been over for a minute, and its grown
  // delay is forgotten with it; if that frees too little, all go.
  if (pauses_.size() > kMaxPauses) {
    std::erase_if(pauses_, [&](const auto& p) { return p.second.untilMs + kMaxPauseMs < now; });
    if (pauses_.size() > kMaxPauses) pauses_.clear();
  }
  // A new address gets a zeroed entry, which never counts as paused. The reference holds until the
  // erase below and must not be used after it.
  Pause& pause = pauses_[peer];
  // A try during the pause costs no hash and does not lengthen the pause.
  if (pause.untilMs > now) {
    sodium_memzero(pass.data(), pass.size());
    return refuse(429, "too many wrong logins from this address: wait");
  }
  // One hash at a time for the whole service, under the lock.
  const bool ok = nut::CheckLogin(*options_.accounts, user, pass);
  sodium_memzero(pass.data(), pass.size());
  if (!ok) {
    // Successive wrong logins wait 1, 2, 4, 8, 16 and 32 seconds, then 60 each time, as 64 is over
    // the limit.
    pause.delayMs = pause.delayMs == 0 ? 1000 : std::min(kMaxPauseMs, pause.delayMs * 2);
    // Reads the clock anew, since the hash took time that would otherwise be taken off the pause.
    pause.untilMs = MonotonicMs() + pause.delayMs;
    return refuse(401, "wrong name or password");
  }
  pauses_.erase(peer);
  // Emptying the whole map is cheap enough: each client dropped pays one more hash on its next
  // request.
  if (goodLogins_.size() >= kMaxGoodLogins) goodLogins_.clear();
  goodLogins_[key] = MonotonicMs() + kGoodLoginMs;
  return true;
}

// libmicrohttpd calls this several times for one request: first with the headers alone and
// `*state` null, then for each piece of a body, and last with an upload size of 0, when the answer
// is due. Returning 1 without queuing an answer asks for the next call.
int HttpServer::Handle(MHD_Connection* connection, const char* url, const char* method,
                       size_t* uploadSize, void** state) {
  if (*state == nullptr) {
    *state = new RequestState;
    // Nothing here changes anything or takes a body: refused before a byte of one is read
    // (the connection is closed after the answer).
    const std::string_view m(method);
    if (m != "GET" && m != "HEAD") {
      Response r = ErrorResponse(405, "only GET and HEAD");
      r.headers.emplace_back("Allow", "GET, HEAD");
      return Queue(connection, std::move(r));
    }
    const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Content-Length");
    if (MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Transfer-Encoding") != nullptr ||
        (length != nullptr && std::string_view(length) != "0")) {
      return Queue(connection, ErrorResponse(413, "a request here has no body"));
    }
    return 1;
  }
  auto* rs = static_cast<RequestState*>(*state);
  if (*uploadSize != 0) {
    // A body nobody announced: not kept, and the request is refused once it is read.
    rs->bodySeen = true;
    *uploadSize = 0;
    return 1;
  }
  // Without a login, a page of another site must not reach this service through a name of
  // its own that resolves to this computer (DNS rebinding): only this computer's own names
  // are answered.
  if (options_.certificate.empty()) {
    const char* host = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Host");
    if (host == nullptr || !LocalHostName(host)) {
      return Queue(connection, ErrorResponse(421, "ask for 127.0.0.1, [::1] or localhost"));
    }
  }
  const std::string peer = PeerAddress(connection);
  int queued = 0;
  // Comes before the route is looked up, so without a login known and unknown paths get the same
  // answer.
  if (!Admitted(connection, peer, queued)) return queued;
  const std::string_view m(method);
  if (rs->bodySeen) return Queue(connection, ErrorResponse(413, "a request here has no body"));
  Request request;
  request.method = std::string(m);
  request.path = url;
  MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &CollectQuery, &request.query);
  if (const char* languages = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                          MHD_HTTP_HEADER_ACCEPT_LANGUAGE)) {
    request.acceptLanguage = languages;
  }
  const Route* route = Match(request.path, request.params);
  if (route == nullptr) return Queue(connection, ErrorResponse(404, "no such route"));
  Response response = route->handler(services_, request);
  // The handler only sets the flag; the stream is built here, where the connection is at hand.
  if (response.stream) return QueueStream(connection);
  return Queue(connection, std::move(response));
}

}  // namespace trvx::web
