#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace trvx::platform {

// Attempts `action` up to `attempts` times, pausing `pause` between failed attempts.
// Configuration files are retried 15 times 20 ms apart; the starters' system actions
// 15 times 1000 ms apart. The pause is injectable so tests do not wait.
struct RetryPolicy {
  int attempts = 15;
  std::chrono::milliseconds pause{20};
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: std::this_thread::sleep_for
  bool Run(const std::function<bool()>& action) const;
};

inline RetryPolicy FileRetry() { return RetryPolicy{15, std::chrono::milliseconds(20), {}}; }

// Reads a whole file. False when it cannot be opened or read.
bool ReadFile(const std::string& path, std::string& out);
// Reads with FileRetry(); `parse` may reject the content, which also counts as a failed attempt.
bool ReadFileRetrying(const std::string& path, const std::function<bool(const std::string&)>& parse,
                      const RetryPolicy& policy = FileRetry());
// Writes through a temporary file in the same folder, flushed and renamed over `path`, so a
// crash leaves either the old or the new content, never a truncated file. Keeps the old
// file's permission bits when it existed, else uses `mode`.
bool WriteFileAtomic(const std::string& path, const std::string& data, unsigned mode = 0644);
bool WriteFileAtomicRetrying(const std::string& path, const std::string& data,
                             const RetryPolicy& policy = FileRetry());
bool FileExists(const std::string& path);
bool RemoveFile(const std::string& path);
// Moves a file that holds anything out of the way before it is replaced: to "<path><suffix>",
// or "<path><suffix>.1", ".2", ... when that name is taken, so an earlier kept copy is never
// overwritten. True when the file was moved (its new name in `kept`) or when there was nothing
// to keep (missing or empty; `kept` then empty).
bool KeepAside(const std::string& path, const std::string& suffix, std::string* kept = nullptr);
// The folder of the running executable (from /proc/self/exe), without a trailing "/".
std::string ExecutableDir();

}  // namespace trvx::platform
