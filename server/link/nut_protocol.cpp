/*
 * Translates between the text lines of NUT and the binary UPSStatusRecord, in both directions. One
 * tokenizer, ForEachWord, lies under SplitLine, Words::Split, ListRow and the reading of
 * ups.status, so they share the same quoting rules. RecordVariables turns a record into name and
 * value pairs, and ApplyVariables folds such pairs from another server back into a record. Between
 * them -1 marks a missing measurement: the first leaves it out, the second writes it for a value
 * that is absent or out of range.
 */
#include "server/link/nut_protocol.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace trvx::nut {

namespace {

// CR and LF are no blanks here, so a line end left on the input becomes part of a word.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Tenths as NUT writes them: "230.4", "-0.5".
std::string Tenths(int32_t v) {
  std::string sign = v < 0 ? "-" : "";
  // Widened before the negation, since the smallest int32_t has no positive counterpart. The sign
  // is kept apart because the whole part can be zero: -5 gives "-", 0 and 5, so "-0.5".
  int64_t a = v < 0 ? -static_cast<int64_t>(v) : v;
  return sign + std::to_string(a / 10) + "." + std::to_string(a % 10);
}

// A NUT number scaled by `scale` and truncated; nullopt for text that is not a finite number
// or a result outside [lo, hi].
std::optional<int64_t> Number(const std::map<std::string, std::string>& vars, const char* name,
                              int scale, int64_t lo, int64_t hi) {
  auto it = vars.find(name);
  if (it == vars.end() || it->second.empty() || it->second.size() > 32) return std::nullopt;
  const char* s = it->second.c_str();
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(s, &end);
  // Text after the number, as in "230 V", rejects the whole value instead of being cut off.
  if (end == s || *end != '\0' || errno != 0 || !std::isfinite(d)) return std::nullopt;
  // At scale 10, "230.47" becomes 2304.7 and then 2304.
  double scaled = std::trunc(d * scale);
  // Compared while still a double, because casting a double that does not fit in int64_t is
  // undefined.
  if (scaled < static_cast<double>(lo) || scaled > static_cast<double>(hi)) return std::nullopt;
  return static_cast<int64_t>(scaled);
}

const std::string* Text(const std::map<std::string, std::string>& vars, const char* name) {
  auto it = vars.find(name);
  // An empty value counts as missing, so callers test for null alone. The pointer refers into
  // `vars` and lives no longer than its entry.
  return it == vars.end() || it->second.empty() ? nullptr : &it->second;
}

}  // namespace

namespace {

// Calls `word` with each word of `line`. A plain word is a view of `line`; a quoted or escaped
// one is unescaped into `scratch`, which holds at least line.size() bytes, since unescaping
// only ever shortens. False for an unterminated quote or a stray escape at the end.
template <class OnWord>
bool ForEachWord(std::string_view line, char* scratch, OnWord word) {
  const size_t n = line.size();
  size_t i = 0, used = 0;
  for (;;) {
    while (i < n && IsBlank(line[i])) ++i;
    if (i >= n) return true;
    // Each copied word starts behind the earlier ones, so views already handed out stay intact.
    char* out = scratch + used;
    size_t length = 0;
    if (line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < n) {
        char c = line[i++];
        if (c == '\\') {
          if (i >= n) return false;
          out[length++] = line[i++];
        } else if (c == '"') {
          // The closing quote ends the word even with no blank after it: "a"b gives the two words
          // a and b. A quote inside a plain word is an ordinary character.
          closed = true;
          break;
        } else {
          out[length++] = c;
        }
      }
      if (!closed) return false;
    } else {
      const size_t begin = i;
      while (i < n && !IsBlank(line[i]) && line[i] != '\\') ++i;
      // No escape was met, so the word is passed as a view of the line and `scratch` is left
      // alone.
      if (i >= n || IsBlank(line[i])) {
        word(line.substr(begin, i - begin));
        continue;
      }
      // An escape inside: the word is copied, unescaped.
      length = i - begin;
      std::memcpy(out, line.data() + begin, length);
      while (i < n && !IsBlank(line[i])) {
        char c = line[i++];
        if (c == '\\') {
          if (i >= n) return false;
          c = line[i++];
        }
        out[length++] = c;
      }
    }
    used += length;
    // A quoted empty string arrives here with length 0 and still counts as a word.
    word(std::string_view(out, length));
  }
}

}  // namespace

std::optional<std::vector<std::string>> SplitLine(std::string_view line) {
  // The buffer dies with this call, so the words are copied into strings rather than kept as
  // views.
  std::string scratch(line.size(), '\0');
  std::vector<std::string> words;
  if (!ForEachWord(line, scratch.data(), [&](std::string_view w) { words.emplace_back(w); }))
    return std::nullopt;
  return words;
}

bool Words::Split(std::string_view line) {
  count_ = 0;
  char* scratch = scratch_;
  if (line.size() > sizeof scratch_) {
    // A member, not a local, so the views outlive the call; the next Split may overwrite or move
    // the buffer and so ends their validity.
    longLine_.resize(line.size());
    scratch = longLine_.data();
  }
  // On a false result the words before the error are already stored and counted, so the result
  // must be checked before the words are used.
  return ForEachWord(line, scratch, [this](std::string_view w) {
    if (count_ < kKept) words_[count_] = w;
    ++count_;
  });
}

std::optional<std::vector<std::string>> ListRow(std::string_view line, std::string_view kind,
                                                std::string_view ups) {
  auto words = SplitLine(line);
  // The comparison is exact, case included. "END LIST VAR rack" is no row because its first word
  // is END, so the caller has to recognise the end of the list itself.
  if (!words || words->size() < 3 || (*words)[0] != kind || (*words)[1] != ups) return std::nullopt;
  return words;
}

std::string Quote(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    // The two characters ForEachWord treats specially inside quotes get a backslash, so splitting
    // the result gives the value back.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string StatusWords(const UPSStatusRecord& r, bool switchingOff) {
  std::string s;
  switch (r.nStatus) {
    case kStatusNormal:
      s = "OL";
      break;
    case kStatusOnBattery:
      s = "OB";
      break;
    case kStatusBypass:
      s = "OL BYPASS";
      break;
    case kStatusReducing:
      s = "OL TRIM";
      break;
    case kStatusBoosting:
      s = "OL BOOST";
      break;
    case kStatusOff:
      s = "OFF";
      break;
    default:
      // Returns before the flags are added, so an unknown status yields no LB, RB or FSD either,
      // and RecordVariables omits ups.status.
      return {};
  }
  // Both 0 and the unknown marker -1 add nothing. On battery with a low battery while switching
  // off gives "FSD OB LB".
  if (r.nBatteryLow > 0) s += " LB";
  if (r.nBatteryCondition > 0) s += " RB";
  if (switchingOff) s = "FSD " + s;
  return s;
}

std::vector<std::pair<std::string, std::string>> RecordVariables(const UPSStatusRecord& r,
                                                                 bool switchingOff,
                                                                 int32_t shutdownTimer) {
  std::vector<std::pair<std::string, std::string>> v;
  auto text = [&](const char* name, uint8_t valid, const char* field, size_t size) {
    if (!valid) return;
    // Trailing spaces are padding and are trimmed below; a field of spaces alone is not listed.
    std::string t = FieldText(field, size);
    while (!t.empty() && t.back() == ' ') t.pop_back();
    if (!t.empty()) v.emplace_back(name, t);
  };
  v.emplace_back("device.type", "ups");
  v.emplace_back("driver.name", "tarvex");
  std::string status = StatusWords(r, switchingOff);
  if (!status.empty()) v.emplace_back("ups.status", status);
  text("ups.mfr", r.bHasManufacturer, r.szManufacturer, sizeof r.szManufacturer);
  text("ups.model", r.bHasModel, r.szModel, sizeof r.szModel);
  text("ups.firmware", r.bHasVersion, r.szVersion, sizeof r.szVersion);
  if (r.wInputVoltage != -1) v.emplace_back("input.voltage", Tenths(r.wInputVoltage));
  if (r.wOutputVoltage != -1) v.emplace_back("output.voltage", Tenths(r.wOutputVoltage));
  if (r.wOutputCurrent != -1) v.emplace_back("output.current", Tenths(r.wOutputCurrent));
  if (r.wBatteryVoltage != -1) v.emplace_back("battery.voltage", Tenths(r.wBatteryVoltage));
  if (r.dwAutonomy != -1) v.emplace_back("battery.charge", std::to_string(r.dwAutonomy));
  if (r.wLoad != -1) v.emplace_back("ups.load", std::to_string(r.wLoad));
  // Our drivers derive the output power from the rated apparent power: volt-amperes.
  if (r.dwOutputPower != -1) v.emplace_back("ups.power", std::to_string(r.dwOutputPower));
  // Listed only for a UPS that can be switched off; any negative timer is written as -1, meaning
  // no countdown.
  if (r.bCanSwitchOff)
    v.emplace_back("ups.timer.shutdown", std::to_string(shutdownTimer >= 0 ? shutdownTimer : -1));
  return v;
}

// The port is written even when it is the default, so "rack@nas" and "rack@nas:3493" give the same
// text.
std::string Target::Text() const { return ups + "@" + host + ":" + std::to_string(port); }

std::optional<Target> ParseTarget(std::string_view text) {
  if (text.substr(0, kTargetPrefix.size()) == kTargetPrefix)
    text.remove_prefix(kTargetPrefix.size());
  size_t at = text.find('@');
  // Both sides of the first "@" must be non-empty, which also makes rest.front() below valid.
  if (at == std::string_view::npos || at == 0 || at + 1 >= text.size()) return std::nullopt;
  Target t;
  t.ups = std::string(text.substr(0, at));
  std::string_view rest = text.substr(at + 1);
  // "[::1]:3493" for an IPv6 literal, else "host[:port]".
  std::string_view portText;
  if (rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    t.host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      portText = rest.substr(1);
      if (portText.empty()) return std::nullopt;
    }
  } else {
    // An IPv6 literal without brackets fails: "::1" leaves the host empty, and "fe80::1" leaves
    // the port text ":1", which is not a number.
    size_t colon = rest.find(':');
    t.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) {
      portText = rest.substr(colon + 1);
      if (portText.empty()) return std::nullopt;
    }
  }
  if (t.host.empty() || t.ups.size() > 64 || t.host.size() > 253) return std::nullopt;
  // Quotes, backslashes and blanks would need escaping in a protocol line, so names containing
  // them are refused. Taking unsigned char keeps bytes above 0x7F from turning negative.
  auto plain = [](unsigned char c) { return c > 0x20 && c < 0x7F && c != '"' && c != '\\'; };
  for (char c : t.ups)
    if (!plain(static_cast<unsigned char>(c)) || c == '@') return std::nullopt;
  for (char c : t.host)
    if (!plain(static_cast<unsigned char>(c)) || c == '@' || c == '/') return std::nullopt;
  if (!portText.empty()) {
    // Five digits reach at most 99999, so `p` cannot overflow before the range check.
    if (portText.size() > 5) return std::nullopt;
    uint32_t p = 0;
    for (char c : portText) {
      if (c < '0' || c > '9') return std::nullopt;
      p = p * 10 + static_cast<uint32_t>(c - '0');
    }
    if (p == 0 || p > 65535) return std::nullopt;
    t.port = static_cast<uint16_t>(p);
  }
  return t;
}

void ApplyVariables(const std::map<std::string, std::string>& vars, UPSStatusRecord& r,
                    bool identity) {
  // Status words, in the order they win: a UPS that is off is off, on battery beats the
  // bypass, and a line-interactive correction is shown only while on mains.
  bool ol = false, ob = false, lb = false, off = false, bypass = false, trim = false;
  bool boost = false, rb = false;
  if (const std::string* s = Text(vars, "ups.status")) {
    // If the status text cannot be split, no flag is set and the status becomes unknown.
    if (auto words = SplitLine(*s)) {
      for (const std::string& w : *words) {
        ol |= w == "OL";
        ob |= w == "OB";
        lb |= w == "LB";
        off |= w == "OFF";
        bypass |= w == "BYPASS";
        trim |= w == "TRIM";
        boost |= w == "BOOST";
        rb |= w == "RB";
      }
    }
  }
  if (off) {
    r.nStatus = kStatusOff;
  } else if (ob) {
    r.nStatus = kStatusOnBattery;
  } else if (bypass) {
    // BYPASS counts without OL, whereas TRIM and BOOST need it.
    r.nStatus = kStatusBypass;
  } else if (ol && trim) {
    r.nStatus = kStatusReducing;
  } else if (ol && boost) {
    r.nStatus = kStatusBoosting;
  } else if (ol) {
    r.nStatus = kStatusNormal;
  } else {
    r.nStatus = kStatusUnknown;
  }
  // With an unknown status both battery flags go to -1, even if LB or RB was among the words.
  r.nBatteryLow = r.nStatus == kStatusUnknown ? -1 : (lb ? 1 : 0);
  r.nBatteryCondition = r.nStatus == kStatusUnknown ? -1 : (rb ? 2 : 0);

  auto tenths = [&](const char* name) -> int16_t {
    // The lower bound 0 keeps a negative reading from passing for the marker -1. The upper bound
    // allows 3276.7; "3276.8" is stored as missing, not clamped.
    auto n = Number(vars, name, 10, 0, std::numeric_limits<int16_t>::max());
    return n ? static_cast<int16_t>(*n) : -1;
  };
  r.wInputVoltage = tenths("input.voltage");
  r.wOutputVoltage = tenths("output.voltage");
  r.wOutputCurrent = tenths("output.current");
  r.wBatteryVoltage = tenths("battery.voltage");
  auto load = Number(vars, "ups.load", 1, 0, std::numeric_limits<int16_t>::max());
  r.wLoad = load ? static_cast<int16_t>(*load) : -1;
  // A charge above 100 is likewise dropped, not clamped.
  auto charge = Number(vars, "battery.charge", 1, 0, 100);
  r.dwAutonomy = charge ? static_cast<int32_t>(*charge) : -1;
  auto power = Number(vars, "ups.power", 1, 0, std::numeric_limits<int32_t>::max() - 1);
  // The real power stands in when ups.power is absent or unusable.
  if (!power) power = Number(vars, "ups.realpower", 1, 0, std::numeric_limits<int32_t>::max() - 1);
  r.dwOutputPower = power ? static_cast<int32_t>(*power) : -1;

  // Without `identity` the texts and their valid flags keep what the record already held.
  if (identity) {
    auto set = [](uint8_t& valid, char* field, size_t size, const std::string* value) {
      if (value) {
        valid = 1;
        SetFieldText(field, size, *value);
      } else {
        // A missing text clears flag and field together, so the identity of an earlier UPS does
        // not linger.
        valid = 0;
        ClearFieldText(field, size);
      }
    };
    const std::string* mfr = Text(vars, "ups.mfr");
    if (!mfr) mfr = Text(vars, "device.mfr");
    const std::string* model = Text(vars, "ups.model");
    if (!model) model = Text(vars, "device.model");
    const std::string* firmware = Text(vars, "ups.firmware");
    set(r.bHasManufacturer, r.szManufacturer, sizeof r.szManufacturer, mfr);
    set(r.bHasModel, r.szModel, sizeof r.szModel, model);
    set(r.bHasVersion, r.szVersion, sizeof r.szVersion, firmware);
  }
}

}  // namespace trvx::nut
