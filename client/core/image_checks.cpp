/*
 * Loads the current and the sent image over the same options, then compares the two
 * configurations.
 */
#include "client/core/image_checks.h"

namespace trvx {

ImageChecks::Result ImageChecks::Check(const Job& job) {
  Result r;
  r.session = job.session;
  r.request = job.request;
  r.revision = job.revision;
  ClientConfig now;
  now.options = job.options;
  auto proposed = std::make_shared<ClientConfig>();
  proposed->options = job.options;
  if (!ReadConfigBytes(job.current, now) || !ReadConfigBytes(job.bytes, *proposed)) return r;
  r.loads = true;
  // Must come before the move below, which leaves `proposed` null.
  r.changes = std::make_shared<ConfigChanges>(now, *proposed);
  r.proposed = std::move(proposed);
  return r;
}

}  // namespace trvx
