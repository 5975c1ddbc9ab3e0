/*
 * Turns a list of UPS reports into text for four kinds of reader: key and value lines, JSON,
 * gauges in the text exposition format, and one monitoring-plugin status line with an exit code.
 * Each formatter walks the reports it is given and keeps nothing between calls. They share small
 * helpers that turn the markers -1 and -2 into words, nulls or left-out samples, so that a marker
 * is not shown as a measured value. Texts that come from outside are escaped by the rules of the
 * output they go into, which is why there is more than one escaping helper.
 */
#include "tools/status/status_report.h"

#include "common/monitor_state.h"
#include "common/ups_status_record.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace trvx::status {

namespace {

constexpr int kUnavailable = -1;
constexpr int kNotReceived = -2;

// Both markers are negative numbers in the same field as the reading, so a caller has to ask here
// before it formats or exports a number.
bool Known(int64_t v) { return v != kUnavailable && v != kNotReceived; }

// The result is cut at 127 characters, so this suits numbers with short units and not texts of
// free length such as a location. The arguments go through C varargs: their types must match the
// format exactly, which is why 64-bit values are paired with PRId64.
std::string Printf(const char* fmt, auto... args) {
  char buf[128];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

// Tenths as a decimal text, truncated toward zero as the readouts show them.
std::string Tenths(int value) {
  // Integer division drops the sign when the whole part is 0: -5 gives 0 and 5, so the "-" is
  // added by hand for "-0.5". For -25 the whole part is -2 and carries its own sign, giving
  // "-2.5".
  const char* sign = value < 0 && value / 10 == 0 ? "-" : "";
  return Printf("%s%d.%d", sign, value / 10, std::abs(value % 10));
}

// An empty text becomes one space, the same blank the readouts use for a value not received.
std::string Label(const std::string& name) { return name.empty() ? std::string(" ") : name; }

// A text from a server or a snapshot, made fit for one line of output: control characters
// (a line break would forge a line of its own) and the bytes in `also` become "\xHH".
std::string Printable(const std::string& s, const char* also = "") {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const unsigned char b = static_cast<unsigned char>(c);
    // Bytes of 0x80 and above pass unchanged, which keeps UTF-8 letters whole. strchr also finds
    // the terminating NUL of `also`, hence the test for 0 beside it. With "|" in `also`, "a|b"
    // becomes "a\x7Cb".
    if (b < 0x20 || b == 0x7F || (b != 0 && std::strchr(also, c) != nullptr)) {
      out += Printf("\\x%02X", b);
    } else {
      out += c;
    }
  }
  return out;
}

// "location [address]" as the client names an entry.
std::string Name(const UpsReport& u) {
  // Leading spaces are skipped, and a location made of spaces alone counts as none, leaving just
  // "[address]". Trailing spaces stay.
  size_t b = u.location.find_first_not_of(' ');
  const std::string loc = b == std::string::npos ? std::string() : u.location.substr(b);
  return loc.empty() ? "[" + u.address + "]" : loc + " [" + u.address + "]";
}

// State 2, battery low, is also a state on battery, so both numbers count.
bool OnBattery(const UpsReport& u) { return u.state == 1 || u.state == 2; }
// The reading is looked at beside the state because another state can hide it: a UPS that is
// switching off (6) with nBatteryLow 1 is still reported low. The markers are negative and so do
// not count as low.
bool BatteryLow(const UpsReport& u) { return u.state == 2 || u.readings.nBatteryLow > 0; }
// State 9 counts as not communicating too, since nothing is known of the UPS yet.
bool Communicating(const UpsReport& u) { return u.state != 8 && u.state != 9; }

}  // namespace

// Three readings decide the result; the state already stored in the report is not read, so a
// caller can assign the result straight to it.
int StateFromReadings(const UpsReport& r) {
  return DeriveMonitorState(r.readings.nStatus, r.readings.nBatteryLow,
                            r.readings.lSwitchOffCountdown,
                            /*switchOffRequested=*/false, kStateUnknown);
}

std::string StateText(int state) {
  // The position in the table is the state number, so an entry may not be moved or inserted
  // without changing the numbering everywhere. State 9 and numbers out of range give a blank.
  static const char* const kTexts[] = {"Normal",        "On battery", "Battery low",
                                       "Reducing",      "Boosting",   "Off",
                                       "Switching off", "On bypass",  "No communication"};
  return state >= 0 && state <= 8 ? kTexts[state] : " ";
}

// The markers are tested before any formatting; otherwise -1 would print as "-0.1 V". A value of
// 2301 with "V" gives "230.1 V".
std::string TenthsText(int value, const char* unit) {
  if (value == kUnavailable) return "unavailable";
  if (value == kNotReceived) return " ";
  return Tenths(value) + " " + unit;
}

std::string WholeText(int64_t value, const char* unit) {
  if (value == kUnavailable) return "unavailable";
  if (value == kNotReceived) return " ";
  return Printf("%" PRId64 " %s", value, unit);
}

std::string UpsStatusText(int code) {
  // These are the UPS's own status codes, not monitor states: bypass is 2 here but 7 in StateText.
  // The two numberings must not be mixed. A code outside 0 to 4 that is no marker reads as "Off".
  static const char* const kTexts[] = {"Normal", "On battery", "On bypass", "Reducing", "Boosting"};
  if (code == kUnavailable) return "unavailable";
  if (code == kNotReceived) return " ";
  return code >= 0 && code <= 4 ? kTexts[code] : "Off";
}

std::string BatteryConditionText(int code) {
  if (code == kUnavailable) return "unavailable";
  if (code == kNotReceived) return " ";
  // Codes from 2 upward all mean a battery to replace, so a higher code than the known ones is not
  // taken for a good battery.
  return code == 0 ? "Good" : code == 1 ? "Weak" : "To replace";
}

std::string DiagnosticText(int code) {
  if (code == kUnavailable) return "unavailable";
  if (code == kNotReceived) return " ";
  // Bit 7 alone is no error; the number shown keeps it.
  if ((code & ~0x80) == 0) return "Good";
  // The whole code is printed in hexadecimal with at least four digits, bit 7 included: 0x81 gives
  // "Error no:0081", while 0x80 alone has already returned "Good".
  return Printf("Error no:%04X", static_cast<unsigned>(static_cast<int32_t>(code)));
}

// Any negative number means that no countdown runs, which covers the -3 default of nShutdownLeft.
std::string WorkingTimeText(int64_t seconds) {
  if (seconds < 0) return "not apply";
  // The hours are taken out first, then the minutes from what is left: 3725 gives 1 hour, 125
  // seconds left, so 2 minutes and 5 seconds, "01:02:05". Hours are not wrapped into days, so
  // 360000 seconds gives "100:00:00".
  const int64_t h = seconds / 3600, m = (seconds - 3600 * h) / 60, s = seconds - 3600 * h - 60 * m;
  return Printf("%02" PRId64 ":%02" PRId64 ":%02" PRId64, h, m, s);
}

// Writes one "key: value" line per item and an empty line between two UPSes, so a reader can split
// the blocks there. An empty list gives an empty text.
std::string FormatKeyValue(const std::vector<UpsReport>& ups) {
  std::string out;
  for (const UpsReport& u : ups) {
    if (!out.empty()) out += "\n";
    // Every value passes through Printable here, so no text from a server can start a line that
    // looks like another key. A new item should be added through this helper for the same reason.
    auto line = [&out](const char* key, const std::string& value) {
      out += key;
      out += ": ";
      out += Printable(value);
      out += "\n";
    };
    line("ups.address", u.address);
    // The address is left out when it is unresolved or would just repeat ups.address, so a reader
    // must not count on this key.
    if (!u.ipAddress.empty() && u.ipAddress != u.address) line("ups.ip", u.ipAddress);
    line("ups.source", u.fromClient ? "client" : "server");
    line("ups.location", Label(u.location));
    line("ups.manufacturer", u.manufacturer);
    line("ups.model", u.model);
    line("ups.version", u.version);
    line("ups.state", StateText(u.state));
    line("ups.status", UpsStatusText(u.readings.nStatus));
    line("input.voltage", TenthsText(u.readings.wInputVoltage, "V"));
    line("output.voltage", TenthsText(u.readings.wOutputVoltage, "V"));
    line("output.current", TenthsText(u.readings.wOutputCurrent, "A"));
    line("output.power", WholeText(u.readings.dwOutputPower, "W"));
    line("ups.load", WholeText(u.readings.wLoad, "%"));
    line("battery.voltage", TenthsText(u.readings.wBatteryVoltage, "V"));
    line("battery.condition", BatteryConditionText(u.readings.nBatteryCondition));
    // The markers come first because the last branch takes everything that is not above 0 as "no";
    // without them an unavailable reading would be reported as a battery in order.
    line("battery.low", u.readings.nBatteryLow == kUnavailable   ? "unavailable"
                        : u.readings.nBatteryLow == kNotReceived ? " "
                        : u.readings.nBatteryLow > 0             ? "yes"
                                                                 : "no");
    line("battery.autonomy", WholeText(u.readings.dwAutonomy, "%"));
    line("ups.diagnostic", DiagnosticText(u.readings.wDiagnostic));
    // Unlike the other readings, every negative countdown is shown the same way, as none running.
    line("ups.switchoff.countdown",
         u.readings.lSwitchOffCountdown >= 0
             ? Printf("%" PRId64 " s", int64_t{u.readings.lSwitchOffCountdown})
             : "none");
    // Only a client counts down to a shutdown of its computer, so a report from a server has no
    // such line. For a client without a countdown it says "not apply".
    if (u.fromClient) line("client.shutdown.left", WorkingTimeText(u.nShutdownLeft));
  }
  return out;
}

namespace {

// A marker becomes null, so a program reading the JSON cannot take -1 for a measurement. With
// `tenths` the value is given in whole units, as a double.
QJsonValue Number(int64_t v, bool tenths = false) {
  if (!Known(v)) return QJsonValue(QJsonValue::Null);
  if (!tenths) return QJsonValue(static_cast<qint64>(v));
  // Divided, not multiplied by 0.1, so 2301 prints as 230.1.
  return QJsonValue(static_cast<double>(v) / 10.0);
}

QString Q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// Texts go in as they are, because QJsonDocument does the escaping. QJsonObject keeps its keys
// sorted, so the order of the assignments below does not show in the output. An empty list still
// gives an object with an empty "ups" array.
std::string FormatJson(const std::vector<UpsReport>& ups) {
  QJsonArray list;
  for (const UpsReport& u : ups) {
    QJsonObject o;
    o["address"] = Q(u.address);
    o["ipAddress"] = Q(u.ipAddress);
    o["source"] = u.fromClient ? "client" : "server";
    o["location"] = Q(u.location);
    o["manufacturer"] = Q(u.manufacturer);
    o["model"] = Q(u.model);
    o["version"] = Q(u.version);
    // The state stays a number even when it is 9; it has no null form, unlike the readings.
    o["state"] = u.state;
    o["stateText"] = Q(StateText(u.state));
    o["communication"] = Communicating(u);
    o["onBattery"] = OnBattery(u);
    o["batteryLow"] = BatteryLow(u);
    o["upsStatus"] = Number(u.readings.nStatus);
    o["inputVoltage"] = Number(u.readings.wInputVoltage, true);
    o["outputVoltage"] = Number(u.readings.wOutputVoltage, true);
    o["outputCurrent"] = Number(u.readings.wOutputCurrent, true);
    o["outputPower"] = Number(u.readings.dwOutputPower);
    o["load"] = Number(u.readings.wLoad);
    o["batteryVoltage"] = Number(u.readings.wBatteryVoltage, true);
    o["batteryCondition"] = Number(u.readings.nBatteryCondition);
    o["autonomy"] = Number(u.readings.dwAutonomy);
    o["diagnostic"] = Number(u.readings.wDiagnostic);
    o["diagnosticText"] = Q(DiagnosticText(u.readings.wDiagnostic));
    o["switchOffCountdown"] = u.readings.lSwitchOffCountdown >= 0
                                  ? QJsonValue(static_cast<qint64>(u.readings.lSwitchOffCountdown))
                                  : QJsonValue(QJsonValue::Null);
    // A missing key and a null differ here: the key is absent for a report from a server and null
    // for a client that has no countdown running.
    if (u.fromClient) {
      o["shutdownLeft"] = u.nShutdownLeft >= 0 ? QJsonValue(static_cast<qint64>(u.nShutdownLeft))
                                               : QJsonValue(QJsonValue::Null);
    }
    list.append(o);
  }
  QJsonObject root;
  root["ups"] = list;
  return QJsonDocument(root).toJson(QJsonDocument::Indented).toStdString();
}

namespace {

// A label value of the text exposition format.
std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    // The backslash has to be doubled so that a reader does not take one in the text for the start
    // of an escape. Each character is looked at once, so the backslashes added here are not
    // doubled again.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      // The format has no escape of its own for these; a CR would still end the line for
      // some readers. They show as the text "\xHH".
      out += Printf("\\\\x%02X", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

// One metric: its name, its help text and the function that reads it from a report. The function
// must fill the string whenever it returns true, since the caller prints it unseen.
struct Gauge {
  const char* name;
  const char* help;
  // The sample's value, or false when the UPS has none to give.
  bool (*value)(const UpsReport&, std::string&);
};

// Always returns true, so the gauges built on it have a sample for every UPS.
bool Flag(bool b, std::string& out) {
  out = b ? "1" : "0";
  return true;
}

// The table order is the output order, and a new metric needs just a new row. The functions
// capture nothing, which lets them convert to the plain function pointer in Gauge.
const Gauge kGauges[] = {
    {"tarvex_ups_communication", "1 while the UPS answers, 0 without communication",
     [](const UpsReport& u, std::string& o) { return Flag(Communicating(u), o); }},
    {"tarvex_ups_on_battery", "1 while the UPS runs on its battery",
     [](const UpsReport& u, std::string& o) { return Flag(OnBattery(u), o); }},
    {"tarvex_ups_battery_low", "1 when the battery is low",
     [](const UpsReport& u, std::string& o) { return Flag(BatteryLow(u), o); }},
    {"tarvex_ups_state",
     "Monitor state: 0 normal, 1 on battery, 2 battery low, 3 reducing, 4 boosting, 5 off, "
     "6 switching off, 7 on bypass, 8 no communication, 9 not known yet",
     [](const UpsReport& u, std::string& o) {
       o = std::to_string(u.state);
       return true;
     }},
    {"tarvex_ups_status_code",
     "UPS status code: 0 normal, 1 on battery, 2 bypass, 3 reducing, 4 boosting, 5 off",
     [](const UpsReport& u, std::string& o) {
       // A marker gives no sample at all: a gauge of -1 would enter graphs and averages as if it
       // were measured.
       if (!Known(u.readings.nStatus)) return false;
       o = std::to_string(u.readings.nStatus);
       return true;
     }},
    {"tarvex_ups_input_voltage_volts", "Input voltage",
     [](const UpsReport& u, std::string& o) {
       // The comma expression assigns the text and then yields true; && keeps it from running for
       // a marker. The rows below use the same form.
       return Known(u.readings.wInputVoltage) && (o = Tenths(u.readings.wInputVoltage), true);
     }},
    {"tarvex_ups_output_voltage_volts", "Output voltage",
     [](const UpsReport& u, std::string& o) {
       return Known(u.readings.wOutputVoltage) && (o = Tenths(u.readings.wOutputVoltage), true);
     }},
    {"tarvex_ups_output_current_amperes", "Output current",
     [](const UpsReport& u, std::string& o) {
       return Known(u.readings.wOutputCurrent) && (o = Tenths(u.readings.wOutputCurrent), true);
     }},
    {"tarvex_ups_output_power_watts", "Output power",
     [](const UpsReport& u, std::string& o) {
       return Known(u.readings.dwOutputPower) &&
              (o = std::to_string(u.readings.dwOutputPower), true);
     }},
    {"tarvex_ups_load_percent", "Load in percent of the UPS's capacity",
     [](const UpsReport& u, std::string& o) {
       return Known(u.readings.wLoad) && (o = std::to_string(u.readings.wLoad), true);
     }},
    {"tarvex_ups_battery_voltage_volts", "Battery voltage",
     [](const UpsReport& u, std::string& o) {
       return Known(u.readings.wBatteryVoltage) && (o = Tenths(u.readings.wBatteryVoltage), true);
     }},
    {"tarvex_ups_battery_condition", "Battery condition: 0 good, 1 weak, 2 and above to replace",
     [](const UpsReport& u, std::string& o) {
       return Known(u.readings.nBatteryCondition) &&
              (o = std::to_string(u.readings.nBatteryCondition), true);
     }},
    {"tarvex_ups_autonomy_percent", "Autonomy in percent",
     [](const UpsReport& u, std::string& o) {
       return Known(u.readings.dwAutonomy) && (o = std::to_string(u.readings.dwAutonomy), true);
     }},
    {"tarvex_ups_diagnostic_code", "Diagnostic word; 0 or 128 means no error",
     [](const UpsReport& u, std::string& o) {
       return Known(u.readings.wDiagnostic) && (o = std::to_string(u.readings.wDiagnostic), true);
     }},
    {"tarvex_ups_switch_off_countdown_seconds",
     "Seconds until a requested switch-off of the UPS, -1 when none runs",
     [](const UpsReport& u, std::string& o) {
       // Here -1 is a documented value and not a marker, so the sample is always present and every
       // negative reading is folded into it.
       o = std::to_string(u.readings.lSwitchOffCountdown >= 0 ? u.readings.lSwitchOffCountdown
                                                              : -1);
       return true;
     }},
    {"tarvex_ups_shutdown_left_seconds",
     "Seconds until the client shuts this computer down (only while a countdown runs)",
     [](const UpsReport& u, std::string& o) {
       // The sample vanishes when no countdown runs, so its presence alone tells that a shutdown
       // is under way.
       return u.fromClient && u.nShutdownLeft >= 0 && (o = std::to_string(u.nShutdownLeft), true);
     }},
};

}  // namespace

// The outer loop runs over the metrics and not the UPSes, because the format wants all samples of
// one metric together under its HELP and TYPE lines. The samples are gathered first, so that these
// lines can be dropped when no UPS has a value.
std::string FormatPrometheus(const std::vector<UpsReport>& ups) {
  std::string out;
  for (const Gauge& g : kGauges) {
    std::string samples;
    for (const UpsReport& u : ups) {
      std::string value;
      if (!g.value(u, value)) continue;
      // A sample looks like name{ups="a",location="b"} 230.1, with both labels escaped.
      samples += std::string(g.name) + "{ups=\"" + Escape(u.address) + "\",location=\"" +
                 Escape(u.location) + "\"} " + value + "\n";
    }
    if (samples.empty()) continue;
    out += std::string("# HELP ") + g.name + " " + g.help + "\n";
    out += std::string("# TYPE ") + g.name + " gauge\n";
    out += samples;
  }
  return out;
}

// The result is an exit code and also the index into the words of FormatCheck, so it has to stay
// within 0 to 3. A state outside the known range counts as unknown.
int CheckCode(int state) {
  switch (state) {
    case 0:
    case 3:
    case 4:
      return 0;
    case 1:
    case 6:
    case 7:
      return 1;
    case 2:
    case 5:
    case 8:
      return 2;
    default:
      return 3;
  }
}

CheckResult FormatCheck(const std::vector<UpsReport>& ups,
                        const std::vector<std::string>& warnings) {
  static const char* const kWords[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
  CheckResult r;
  // The worst wins: critical over warning over unknown over OK.
  auto rank = [](int code) { return code == 2 ? 3 : code == 1 ? 2 : code == 3 ? 1 : 0; };
  std::string others;
  for (const std::string& w : warnings) others += "; " + Printable(w, "|");
  if (ups.empty()) {
    // With nothing to watch the state is unknown, but a warning probably explains why, so then it
    // is a warning.
    r.code = warnings.empty() ? 3 : 1;
    r.line = std::string("TARVEX ") + kWords[r.code] + " - no UPS watched" + others;
    return r;
  }
  // Starting from 1 makes a warning the floor: a UPS of unknown state cannot lower it, a critical
  // one can still raise it.
  int worst = warnings.empty() ? 0 : 1;
  std::string text, perf;
  const bool several = ups.size() > 1;
  for (const UpsReport& u : ups) {
    const int code = CheckCode(u.state);
    if (rank(code) > rank(worst)) worst = code;
    if (!text.empty()) text += "; ";
    // "|" would start the performance data.
    text += Printable(Name(u), "|") + ": " +
            (u.state == 9 ? std::string("state not known yet") : StateText(u.state));
    if (u.state == 8 && !u.noCommCause.empty()) text += " (" + Printable(u.noCommCause, "|") + ")";
    if (u.readings.lSwitchOffCountdown >= 0) {
      text +=
          Printf(", UPS switches off in %" PRId64 " s", int64_t{u.readings.lSwitchOffCountdown});
    }
    if (u.fromClient && u.nShutdownLeft >= 0) {
      text += ", shutdown in " + WorkingTimeText(u.nShutdownLeft);
    }
    // A label is quoted with "'" and ends at "=".
    const std::string prefix = several ? Printable(u.address, "|'= ") + "_" : "";
    auto add = [&](const char* label, const std::string& value) {
      if (!perf.empty()) perf += " ";
      perf += "'" + prefix + label + "'=" + value;
    };
    // Readings that are markers are left out of the performance data. The range 0 to 100 is given
    // for percentages only.
    if (Known(u.readings.wLoad)) add("load", std::to_string(u.readings.wLoad) + "%;;;0;100");
    if (Known(u.readings.dwAutonomy))
      add("autonomy", std::to_string(u.readings.dwAutonomy) + "%;;;0;100");
    if (Known(u.readings.wInputVoltage)) add("input_voltage", Tenths(u.readings.wInputVoltage));
    if (Known(u.readings.wOutputVoltage)) add("output_voltage", Tenths(u.readings.wOutputVoltage));
    if (Known(u.readings.wOutputCurrent)) add("output_current", Tenths(u.readings.wOutputCurrent));
    if (Known(u.readings.dwOutputPower))
      add("output_power", std::to_string(u.readings.dwOutputPower));
    if (Known(u.readings.wBatteryVoltage))
      add("battery_voltage", Tenths(u.readings.wBatteryVoltage));
  }
  r.code = worst;
  r.line = std::string("TARVEX ") + kWords[worst] + " - " + text + others;
  // The "|" is written only when data follows. It comes after the warnings too, since everything
  // behind it is read as performance data.
  if (!perf.empty()) r.line += " | " + perf;
  return r;
}

}  // namespace trvx::status
