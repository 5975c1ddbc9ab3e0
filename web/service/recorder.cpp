/*
 * Turns the client's session frames into stored history and live state. Run() connects, takes the
 * image for the addresses, then hands each frame to Take(), which decodes it and passes it on to
 * TakeImage(), TakeState() or TakeLog(). A lost connection or an undecodable frame ends the
 * session, marks the gap and starts the loop over. Apart from the atomic stop_, the members that
 * change while recording have no lock, so they belong to the thread that runs Run().
 */
#include "web/service/recorder.h"

#include <memory>

#include "client/core/session_client.h"
#include "client/events/event_log.h"
#include "client/model/config_file.h"
#include "common/codepage.h"
#include "platform/journal.h"
#include "web/history/store.h"

namespace trvx::web {

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The id fills characters 0 to 7 and the state digit is character 8, so the code is at 9 and 10:
// "0000002A307" gives 7. The check comes first because the indexing relies on its result.
int StoredLogCode(std::string_view stored) {
  if (!CEventLog::HasValidCodes(stored)) return -1;
  return (stored[9] - '0') * 10 + (stored[10] - '0');
}

Recorder::Recorder(history::Store& store, LiveState& live, Options options)
    : store_(store), live_(live), options_(std::move(options)) {}

// Destroying a std::thread that is still joinable would terminate the program, so the thread is
// joined first.
Recorder::~Recorder() { Stop(); }

// Clearing stop_ lets a stopped recorder start again. Call this only when no thread is running:
// assigning over a joinable std::thread terminates the program.
void Recorder::Start() {
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
}

// Returns only when Run() has left its loop, which can mean waiting out a Connect() in progress. A
// second call finds nothing to join.
void Recorder::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void Recorder::Say(const std::string& line) {
  // One line per change of what is the matter: a client that stays away is said once.
  if (line == lastSaid_) return;
  lastSaid_ = line;
  platform::JournalF("trvx-web: %s\n", line.c_str());
}

void Recorder::Attached() {
  if (attached_) return;
  attached_ = true;
  store_.MarkServiceBack();
  live_.SetAttached(true, WallMs());
}

// The guard lets Run() call this after every failed attempt while the store is told of a gap once.
// A recorder that has not attached yet marks none.
void Recorder::Detached() {
  if (!attached_) return;
  attached_ = false;
  store_.MarkServiceGone();
  live_.SetAttached(false, WallMs());
}

void Recorder::Run() {
  // The session client's socket lives on this thread, without an event loop: every wait is
  // a bounded blocking read, so Stop() is seen within one of them.
  constexpr int kReadMs = 250;
  while (!stop_) {
    auto session = std::make_unique<SessionClient>();
    std::string error;
    const auto result = session->Connect(options_.socketPaths,
                                         static_cast<int>(options_.connectTimeout.count()), error);
    if (result != SessionClient::ConnectResult::kConnected) {
      Detached();
      // A client that went away was said so already; its socket being gone is no news.
      if (result != SessionClient::ConnectResult::kNoService) {
        Say("cannot attach to the client: " + error);
      } else if (!wentAway_) {
        Say("no client answers on its session socket; recording waits for it");
      }
      // Sleeps in slices so that stop_ is noticed early: the default retry of 2000 ms is eight
      // sleeps of 250 ms.
      for (auto waited = std::chrono::milliseconds(0); waited < options_.retry && !stop_;
           waited += std::chrono::milliseconds(kReadMs)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kReadMs));
      }
      continue;
    }
    Say(lastSaid_.empty() ? "recording the client's passes"
                          : "the client answers again; recording goes on");
    wentAway_ = false;
    // The addresses must be known before the first state frame, since Info() names the entries by
    // them.
    TakeImage(session->Image());
    Attached();
    while (!stop_) {
      std::optional<std::string> frame = session->NextFrame(kReadMs);
      if (!frame) {
        // No frame means either that the read timed out or that the connection is gone; only the
        // second ends the session.
        if (!session->Connected()) break;
        continue;
      }
      if (!Take(*frame)) {
        Say("the client sent a frame that does not decode; attaching again");
        break;
      }
    }
    Detached();
    if (!stop_) {
      Say("the client went away; the history has a gap until it returns");
      wentAway_ = true;
    }
  }
}

// False makes Run() drop the session and attach again, so types that are not recorded must return
// true. The first byte is the type and the rest the payload; an empty frame has no type and is
// refused.
bool Recorder::Take(const std::string& frame) {
  if (frame.empty()) return false;
  const auto type = static_cast<session::Type>(static_cast<uint8_t>(frame[0]));
  const std::string_view payload = std::string_view(frame).substr(1);
  switch (type) {
    case session::Type::kState: {
      session::State m;
      if (!session::Decode(payload, m)) return false;
      TakeState(m);
      return true;
    }
    case session::Type::kLogLine: {
      session::LogLine m;
      if (!session::Decode(payload, m)) return false;
      TakeLog(m);
      return true;
    }
    case session::Type::kImage: {
      session::Image m;
      if (!session::Decode(payload, m)) return false;
      TakeImage(m);
      return true;
    }
    default:
      // Hellos, warnings, message boxes: meant for a person, nothing to record.
      return true;
  }
}

void Recorder::TakeImage(const session::Image& image) {
  ClientConfig cfg;
  if (!ReadConfigBytes(image.bytes, cfg)) return;  // the last addresses stay
  // Cleared only once the image has parsed, so that entries taken out of the configuration lose
  // their address here.
  addresses_.clear();
  for (const auto& e : cfg.aUps) addresses_[e->dwId] = Cp1250ToUtf8(e->sAddress);
}

// The key is the decimal id, the same one TakeLog() builds, so samples and events of an entry meet
// under one key. The configured address is preferred as the name; the address in the state frame
// stands in when the image had none.
history::EntryInfo Recorder::Info(const session::EntryState& e) const {
  history::EntryInfo info;
  info.key = std::to_string(e.id);
  const auto it = addresses_.find(e.id);
  info.name = it != addresses_.end() ? it->second : Cp1250ToUtf8(e.ipAddress);
  info.location = Cp1250ToUtf8(e.location);
  return info;
}

void Recorder::TakeState(const session::State& state) {
  // One clock reading serves the whole pass, so its entries share a time. The store gets whole
  // seconds and the live state milliseconds: 5999 ms is stored as 5.
  const int64_t now = WallMs();
  std::vector<LiveEntry> entries;
  entries.reserve(state.entries.size());
  for (const session::EntryState& e : state.entries) {
    // Kept for TakeLog(), whose lines bring no location of their own.
    const history::EntryInfo& info = infos_[e.id] = Info(e);
    history::Sample sample;
    sample.time = now / 1000;
    sample.state = e.state;
    sample.readings = e.readings;
    sample.shutdownLeft = e.shutdownLeft;
    store_.AddSample(info, sample);

    LiveEntry live;
    live.id = e.id;
    live.event = e.event;
    live.polling = e.poll != 0;
    live.canAutoRestart = e.canAutoRestart != 0;
    live.canSwitchOff = e.canSwitchOff != 0;
    live.updatedMs = now;
    status::UpsReport& r = live.report;
    r.address = info.name;
    r.ipAddress = Cp1250ToUtf8(e.ipAddress);
    r.fromClient = true;
    r.local = e.local != 0;
    r.location = info.location;
    r.manufacturer = Cp1250ToUtf8(e.manufacturer);
    r.model = Cp1250ToUtf8(e.model);
    r.version = Cp1250ToUtf8(e.version);
    r.state = e.state;
    r.readings = e.readings;
    r.nShutdownLeft = e.shutdownLeft;
    entries.push_back(std::move(live));
  }
  // Published once after the loop, so readers see a complete pass. This replaces the whole list:
  // an entry missing from the pass leaves the live state, though infos_ still remembers it.
  live_.SetEntries(std::move(entries), now);
}

void Recorder::TakeLog(const session::LogLine& line) {
  const int code = StoredLogCode(line.stored);
  LiveEvent ev;
  ev.timeMs = WallMs();
  ev.ups = line.id;
  ev.state = line.state;
  ev.code = code;
  ev.text = Cp1250ToUtf8(line.text);
  ev.stored = Cp1250ToUtf8(line.stored);

  // The entry as its last pass showed it: an event must not blank its location.
  history::EntryInfo info;
  if (const auto known = infos_.find(line.id); known != infos_.end()) {
    info = known->second;
  } else {
    info.key = std::to_string(line.id);
    const auto it = addresses_.find(line.id);
    if (it != addresses_.end()) info.name = it->second;
  }
  // A line without a valid code (-1) is not stored but still reaches the live readers below.
  if (code >= 0) {
    history::Event stored;
    stored.time = ev.timeMs / 1000;
    stored.state = line.state;
    stored.code = code;
    stored.text = ev.text;
    stored.stored = ev.stored;
    store_.AddEvent(info, stored);
  }
  // Moved last, because the stored event above copies its texts from ev.
  live_.AddEvent(std::move(ev));
}

}  // namespace trvx::web
