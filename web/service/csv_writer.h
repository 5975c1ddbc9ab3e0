#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trvx::web {

// Writes CSV (RFC 4180, CR LF line ends) a field at a time. A text field is quoted when it
// holds a comma, a quote, CR or LF, with its quotes doubled; one that begins with `=`, `+`,
// `-`, `@`, TAB or CR gets a leading `'`, so a spreadsheet takes a UPS's location as text
// and never as a formula. Numbers are written as they are.
class CsvWriter {
 public:
  void Text(std::string_view utf8);
  void Int(int64_t v);
  void Number(double v, int decimals = 3);
  void OptionalNumber(const std::optional<double>& v, int decimals = 3);
  void Empty();
  void EndRow();

  std::string Take() { return std::move(out_); }

 private:
  void Separate();

  std::string out_;
  bool rowStarted_ = false;
};

}  // namespace trvx::web
