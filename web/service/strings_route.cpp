#include "web/service/strings_route.h"

namespace trvx::web {

// The dashboard's string tables land with its pages; until a language has one, it is
// answered as missing.
Response StringsRoute(const Services&, const Request&) {
  return ErrorResponse(404, "no strings for this language");
}

}  // namespace trvx::web
