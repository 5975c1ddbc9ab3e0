/*
 * Builds CSV text in one growing string. Each field call goes through Separate first, which writes
 * the comma owed to the field before it, and EndRow clears that state for the next row.
 */
#include "web/service/csv_writer.h"

#include <cmath>
#include <cstdio>

#include "web/service/json_writer.h"

namespace trvx::web {

void CsvWriter::Separate() {
  if (rowStarted_) out_ += ',';
  rowStarted_ = true;
}

void CsvWriter::Text(std::string_view utf8) {
  Separate();
  std::string field;
  if (!utf8.empty() && std::string_view("=+-@\t\r").find(utf8.front()) != std::string_view::npos) {
    field += '\'';
  }
  field.append(utf8);
  if (field.find_first_of(",\"\r\n") == std::string::npos) {
    out_ += field;
    return;
  }
  out_ += '"';
  for (char c : field) {
    if (c == '"') out_ += '"';
    out_ += c;
  }
  out_ += '"';
}

void CsvWriter::Int(int64_t v) {
  Separate();
  out_ += std::to_string(v);
}

void CsvWriter::Number(double v, int decimals) {
  Separate();
  // A NaN or infinity leaves its field empty; the comma is already written, so later columns keep
  // their places.
  if (!std::isfinite(v)) return;
  out_ += DecimalText(v, decimals);
}

void CsvWriter::OptionalNumber(const std::optional<double>& v, int decimals) {
  if (v) {
    Number(*v, decimals);
  } else {
    Empty();
  }
}

void CsvWriter::Empty() { Separate(); }

void CsvWriter::EndRow() {
  out_ += "\r\n";
  rowStarted_ = false;
}

}  // namespace trvx::web
