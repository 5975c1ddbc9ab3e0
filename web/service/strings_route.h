#pragma once

#include "web/service/routes.h"

namespace trvx::web {

// GET /api/v1/strings?lang: the dashboard's texts in a language. The dashboard's part of the
// route table: its tables and this answer live with the pages.
Response StringsRoute(const Services& services, const Request& request);

}  // namespace trvx::web
