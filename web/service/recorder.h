#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "client/core/session_protocol.h"
#include "web/history/store.h"
#include "web/service/live_state.h"

namespace trvx::web {

// Attaches to the client's session socket as a session that only watches, and records what
// the client sends every session anyway: each pass's state of every entry and each
// events-log line. It sends the client nothing at all, so it takes one session slot and no
// more of the client's time than a window that shows no warnings. Runs on its own thread;
// writing to the store never waits for the disk, and nothing the HTTP side does reaches it.
class Recorder {
 public:
  struct Options {
    std::vector<std::string> socketPaths;   // tried in order
    std::chrono::milliseconds retry{2000};  // between attempts while no client answers
    std::chrono::milliseconds connectTimeout{3000};
  };

  Recorder(history::Store& store, LiveState& live, Options options);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  void Start();
  // Ends the session and the thread; a gap begins.
  void Stop();

  // What the recorder does with one frame of the session (type byte and payload); false for
  // a frame that does not decode. Public for the tests and the bench, which feed frames
  // without a thread.
  bool Take(const std::string& frame);
  // The client answered / went away.
  void Attached();
  void Detached();

 private:
  void Run();
  void Say(const std::string& line);
  void TakeImage(const session::Image& image);
  void TakeState(const session::State& state);
  void TakeLog(const session::LogLine& line);
  history::EntryInfo Info(const session::EntryState& e) const;

  history::Store& store_;
  LiveState& live_;
  Options options_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  bool attached_ = false;
  bool wentAway_ = false;
  std::string lastSaid_;
  // The configured address of every entry, from the latest image (UTF-8).
  std::map<uint32_t, std::string> addresses_;
  // What the store was last told of every entry.
  std::map<uint32_t, history::EntryInfo> infos_;
};

// The events log's code of a stored line ("%08X" id, state digit, "%02d" code, ...); -1 when
// the line does not carry one.
int StoredLogCode(std::string_view stored);

// Milliseconds of the wall clock.
int64_t WallMs();

}  // namespace trvx::web
