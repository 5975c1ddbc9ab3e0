/*
 * Converts code page 1250 text one byte at a time: to UTF-8 and back, to ISO-8859-2 and to upper
 * case. One table of the upper 128 code points serves both UTF-8 directions, indexed by byte on
 * the way out and searched by code point on the way in. Nothing here keeps state, and the string
 * functions return a new string of their own. A character without a counterpart is replaced, not
 * reported, so callers get no sign that text was lost.
 */
#include "common/codepage.h"

#include <array>
#include <cstdint>

namespace trvx {

namespace {

// Code page 1250 bytes 0x80..0xFF as Unicode code points (0 = undefined).
constexpr std::array<uint16_t, 128> kCp1250High = {
    0x20AC, 0,      0x201A, 0,      0x201E, 0x2026, 0x2020, 0x2021, 0,      0x2030, 0x0160, 0x2039,
    0x015A, 0x0164, 0x017D, 0x0179, 0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0,      0x2122, 0x0161, 0x203A, 0x015B, 0x0165, 0x017E, 0x017A, 0x00A0, 0x02C7, 0x02D8, 0x0141,
    0x00A4, 0x0104, 0x00A6, 0x00A7, 0x00A8, 0x00A9, 0x015E, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x017B,
    0x00B0, 0x00B1, 0x02DB, 0x0142, 0x00B4, 0x00B5, 0x00B6, 0x00B7, 0x00B8, 0x0105, 0x015F, 0x00BB,
    0x013D, 0x02DD, 0x013E, 0x017C, 0x0154, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7,
    0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD, 0x00CE, 0x010E, 0x0110, 0x0143, 0x0147, 0x00D3,
    0x00D4, 0x0150, 0x00D6, 0x00D7, 0x0158, 0x016E, 0x00DA, 0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF,
    0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7, 0x010D, 0x00E9, 0x0119, 0x00EB,
    0x011B, 0x00ED, 0x00EE, 0x010F, 0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x00F7,
    0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9,
};

// Three bytes are the longest form needed, since the table holds 16-bit values. U+0104 becomes
// 0xC4 0x84 and U+20AC becomes 0xE2 0x82 0xAC.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

bool IsNationalChar(unsigned char c) {
  switch (c) {
    case 0xA5:
    case 0xB9:  // Ą ą
    case 0x8C:
    case 0x9C:  // Ś ś
    case 0x8F:
    case 0x9F:  // Ź ź
    case 0xC6:
    case 0xE6:  // Ć ć
    case 0xCA:
    case 0xEA:  // Ę ę
    case 0xA3:
    case 0xB3:  // Ł ł
    case 0xD1:
    case 0xF1:  // Ń ń
    case 0xD3:
    case 0xF3:  // Ó ó
    case 0xAF:
    case 0xBF:  // Ż ż
      return true;
    default:
      return false;
  }
}

bool HasNationalChars(std::string_view s) {
  for (unsigned char c : s) {
    if (IsNationalChar(c)) return true;
  }
  return false;
}

// Only these six letters sit at different bytes in the two sets. The other twelve Polish letters
// share their byte, so the default branch is right for them too.
unsigned char ToIso88592(unsigned char c) {
  switch (c) {
    case 0xA5:
      return 0xA1;
    case 0xB9:
      return 0xB1;
    case 0x8C:
      return 0xA6;
    case 0x9C:
      return 0xB6;
    case 0x8F:
      return 0xAC;
    case 0x9F:
      return 0xBC;
    default:
      return c;
  }
}

std::string ToIso88592(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (IsNationalChar(u)) c = static_cast<char>(ToIso88592(u));
  }
  return out;
}

std::string ToUpper1250(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    // Plain char may be signed, and the comparisons with values above 0x7F hold only for the
    // unsigned value.
    auto c = static_cast<unsigned char>(ch);
    if (c >= 'a' && c <= 'z') {
      c = static_cast<unsigned char>(c - 'a' + 'A');
    } else if (c == 0x9A || (c >= 0x9C && c <= 0x9F)) {
      // 0x9B is left out of the range because it is a quotation mark, which this subtraction would
      // turn into the opposite mark at 0x8B.
      c = static_cast<unsigned char>(c - 0x10);  // š ś ť ž ź
    } else if (c == 0xB9) {
      // Letters between 0xA0 and 0xBF have no common distance to their capitals (0x14 here, 0x10
      // for 0xB3, 2 for 0xBE), so each is mapped by itself.
      c = 0xA5;  // ą
    } else if (c == 0xB3) {
      c = 0xA3;  // ł
    } else if (c == 0xBA) {
      c = 0xAA;  // ş
    } else if (c == 0xBE) {
      c = 0xBC;  // ľ
    } else if (c == 0xBF) {
      c = 0xAF;  // ż
    } else if (c >= 0xE0 && c != 0xF7 && c != 0xFF) {
      // 0xF7 (division sign) and 0xFF (dot above) are no letters and stay as they are.
      c = static_cast<unsigned char>(c - 0x20);  // ć ę ń ó and the other Latin-2 letters
    }
    ch = static_cast<char>(c);
  }
  return out;
}

std::string Cp1250ToUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (unsigned char c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      const uint16_t cp = kCp1250High[c - 0x80];
      // An undefined byte such as 0x81 becomes U+FFFD, which Utf8ToCp1250 turns into '?', so it
      // does not survive a round trip.
      AppendUtf8(out, cp ? cp : 0xFFFD);
    }
  }
  return out;
}

std::string Utf8ToCp1250(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t len;
    // The lead byte gives the sequence length and the top bits of the code point; each
    // continuation byte then adds six bits.
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      len = 4;
    } else {
      out.push_back('?');
      ++i;
      continue;
    }
    // The length test comes first so that a sequence cut off by the end of the text is not read
    // past it.
    bool valid = i + len <= s.size();
    for (size_t k = 1; valid && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!valid) {
      out.push_back('?');
      // Only the lead byte is skipped, and decoding resumes at the next one: 0xC4 0x41 gives "?A",
      // so a broken sequence does not swallow the character after it.
      ++i;
      continue;
    }
    i += len;
    // Code point 0 must not reach the search below, where it would match the table's undefined
    // entries.
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
      continue;
    }
    char mapped = '?';
    for (size_t k = 0; k < kCp1250High.size(); ++k) {
      if (kCp1250High[k] == cp) {
        // U+0104 is found at index 37, which gives byte 0xA5.
        mapped = static_cast<char>(0x80 + k);
        break;
      }
    }
    out.push_back(mapped);
  }
  return out;
}

}  // namespace trvx
