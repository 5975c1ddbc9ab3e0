/*
 * Builds JSON text in one string as the caller goes along. Each value, key and opening bracket
 * passes through Separate, which decides from two flags whether a comma is due. The writer does
 * not check nesting: the caller must pair Open with Close and follow each Key with one value.
 * Strings go through AppendEscaped, which yields valid JSON even from broken UTF-8.
 */
#include "web/service/json_writer.h"

#include <cmath>
#include <cstdio>

namespace trvx::web {

namespace {

// Length of the valid UTF-8 sequence at `s[i]`, or 0 for a bad byte.
size_t Utf8Length(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  uint32_t cp = 0;
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) {
    n = 2;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Overlong forms, surrogates and values past Unicode are not text.
  static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // kMin is indexed by the length: the bytes C0 80 give n = 2 and cp = 0, below 0x80, and are
  // refused as overlong.
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void AppendEscaped(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = Utf8Length(s, i);
      if (n == 0) {
        // Skips a single byte only, so a valid character right after a bad one is still found.
        out += "\\ufffd";
        ++i;
        continue;
      }
      // U+2028 and U+2029 end a line in older JavaScript.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
           static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
      default:
        // The three HTML characters are escaped as well, so the text cannot open a tag or entity
        // if it lands in a page.
        if (c < 0x20 || c == 0x7F || c == '<' || c == '>' || c == '&') {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

}  // namespace

// With 3 decimals 230.5 becomes "230.500" and then "230.5", and 12 becomes "12". With 0 decimals
// there is no point, so 100 keeps its zeros. -0.0001 rounds to "-0.000", is cut to "-0" and ends
// as "0".
std::string DecimalText(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  std::string text(buf);
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  if (text == "-0") text = "0";
  return text;
}

std::string JsonString(std::string_view utf8) {
  std::string out;
  AppendEscaped(out, utf8);
  return out;
}

// The value after a key takes no comma, as Key has already written the one before the pair.
void JsonWriter::Separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_) out_ += ',';
  first_ = false;
}

void JsonWriter::Open(char c) {
  Separate();
  out_ += c;
  first_ = true;
}

// One flag serves every depth: a closed container is itself an element of its parent, so what
// follows needs a comma.
void JsonWriter::Close(char c) {
  out_ += c;
  first_ = false;
}

void JsonWriter::Key(std::string_view key) {
  Separate();
  AppendEscaped(out_, key);
  out_ += ':';
  afterKey_ = true;
}

void JsonWriter::String(std::string_view utf8) {
  Separate();
  AppendEscaped(out_, utf8);
}

void JsonWriter::Int(int64_t v) {
  Separate();
  out_ += std::to_string(v);
}

void JsonWriter::Number(double v, int decimals) {
  Separate();
  // JSON has no NaN or infinity.
  if (!std::isfinite(v)) {
    out_ += "null";
    return;
  }
  out_ += DecimalText(v, decimals);
}

void JsonWriter::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
}

void JsonWriter::Null() {
  Separate();
  out_ += "null";
}

// Appended unchecked: `json` must be exactly one complete value.
void JsonWriter::Raw(std::string_view json) {
  Separate();
  out_.append(json);
}

}  // namespace trvx::web
