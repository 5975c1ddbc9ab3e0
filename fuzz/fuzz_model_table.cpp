// The model table TrvxC.dat as the client reads it: any text gives rows of five trimmed
// fields with upper-case names, never a crash, and never more rows than five lines each.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/model/config_file.h"
#include "common/codepage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  trvx::ModelTable models;
  trvx::ParseModelTable(text, "NIEDOSTĘPNY", models);
  const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  if (models.size() * 5 > lines) std::abort();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  for (const auto& m : models) {
    if (!m) std::abort();
    for (const std::string* field : {&m->sManufacturer, &m->sModel}) {
      if (field->empty() || blank(field->front()) || blank(field->back())) std::abort();
      if (trvx::ToUpper1250(*field) != *field) std::abort();
      if (field->find('\n') != std::string::npos) std::abort();
    }
  }
  return 0;
}
