// The route table and docs/web-api.md list the same rows, and paths find their row.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "web/service/http_server.h"
#include "web/service/routes.h"

namespace trvx::web {
namespace {

// Checks the route table from two sides: against the rows of the Markdown document, and by
// matching sample paths to rows and their parameters. The first test collects pattern and
// description pairs from the document and from Routes() and compares them as vectors, so a
// missing, extra, reordered or reworded row fails. A last test covers which host names count as
// this computer's own.
TEST(Routes, TheDocumentListsEveryRowOfTheTableInItsOrder) {
  std::ifstream in(TRVX_SOURCE_DIR "/docs/web-api.md");
  ASSERT_TRUE(in) << "docs/web-api.md";
  const std::regex row(R"(^\| `GET ([^`]+)` \| (.+) \|$)");
  std::vector<std::pair<std::string, std::string>> documented;
  std::string line;
  bool inRoutes = false;
  while (std::getline(in, line)) {
    // Each "## " heading switches the collecting on or off, so tables in other sections are
    // ignored; a "### " heading does not match the prefix and leaves it as it is.
    if (line.rfind("## ", 0) == 0) inRoutes = line == "## Routes";
    std::smatch m;
    if (inRoutes && std::regex_match(line, m, row)) documented.emplace_back(m[1], m[2]);
  }
  std::vector<std::pair<std::string, std::string>> table;
  for (const Route& r : Routes()) table.emplace_back(std::string(r.pattern), std::string(r.what));
  EXPECT_EQ(documented, table);
}

TEST(Routes, PathsFindTheirRowAndItsParts) {
  struct Case {
    std::string path;
    std::string pattern;  // empty: none
    std::map<std::string, std::string, std::less<>> params;
  };
  // An empty segment does not fill {id}, so "/api/v1/ups//history" falls through to "/{*}", whose
  // parameter is the rest of the path without its leading slash. A path with no leading slash
  // matches no row.
  const Case cases[] = {
      {"/api/v1/ups", "/api/v1/ups", {}},
      {"/api/v1/ups/12/history", "/api/v1/ups/{id}/history", {{"id", "12"}}},
      {"/api/v1/ups//history", "/{*}", {{"*", "api/v1/ups//history"}}},
      {"/api/v1/ups/1/history/x", "/{*}", {{"*", "api/v1/ups/1/history/x"}}},
      {"/api/v1/stream", "/api/v1/stream", {}},
      {"/metrics", "/metrics", {}},
      {"/metricsx", "/{*}", {{"*", "metricsx"}}},
      {"/dygraphs/dygraph.min.js", "/dygraphs/{*}", {{"*", "dygraph.min.js"}}},
      {"/", "/{*}", {{"*", ""}}},
      {"/css/site.css", "/{*}", {{"*", "css/site.css"}}},
      {"relative", "", {}},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string, std::less<>> params;
    const Route* r = Match(c.path, params);
    if (c.pattern.empty()) {
      EXPECT_EQ(r, nullptr) << c.path;
      continue;
    }
    ASSERT_NE(r, nullptr) << c.path;
    EXPECT_EQ(r->pattern, c.pattern) << c.path;
    EXPECT_EQ(params, c.params) << c.path;
  }
}

TEST(LocalHostName, TakesThisComputersOwnNamesWithAnyPortAndNothingElse) {
  for (const char* yes :
       {"127.0.0.1", "127.0.0.1:8890", "localhost", "localhost:1", "[::1]", "[::1]:8890"}) {
    EXPECT_TRUE(LocalHostName(yes)) << yes;
  }
  // A colon must be followed by digits only, and a known name must end there or at the port. The
  // last entry also has a bad port, so it does not settle how capitals are taken.
  for (const char* no : {"", "evil.example", "127.0.0.1.evil.example", "localhost.evil",
                         "127.0.0.1:", "127.0.0.1:80x", "[::1", "[::1]x", "[::1]:", "127.0.0.2",
                         "LOCALHOST:8890x"}) {
    EXPECT_FALSE(LocalHostName(no)) << no;
  }
}

}  // namespace
}  // namespace trvx::web
