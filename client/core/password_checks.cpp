/*
 * Does the hashing on the worker thread: a set job hashes into a throwaway CTrvxConfig, a check
 * uses the options the job carries, unless SkipWaitingChecks has moved the generation on.
 */
#include "client/core/password_checks.h"

#include <algorithm>

namespace trvx {

PasswordChecks::Result PasswordChecks::Work(Job& job) const {
  Result r;
  r.session = job.session;
  r.request = job.request;
  r.set = job.set;
  if (job.set) {
    CTrvxConfig fresh;
    r.ok = fresh.SetPassword(job.plain);
    r.hash = std::move(fresh.sPassword);
  } else if (job.generation != generation_) {
    r.skipped = true;
  } else {
    r.ok = job.stored.CheckPassword(job.plain);
  }
  // The plain password goes no further than this thread.
  std::fill(job.plain.begin(), job.plain.end(), '\0');
  return r;
}

}  // namespace trvx
