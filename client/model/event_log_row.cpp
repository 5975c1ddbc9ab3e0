/*
 * Builds an entry's display name.
 */
#include "client/model/event_log_row.h"

#include "client/model/ups_config.h"

namespace trvx {

std::string UpsName(const CUPSConfig& entry) {
  std::string name = entry.sLocation + " [" + entry.sAddress + "]";
  // An empty location leaves "[address]"; the '[' guarantees a match.
  name.erase(0, name.find_first_not_of(' '));
  return name;
}

}  // namespace trvx
