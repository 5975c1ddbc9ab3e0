#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/readings.h"

namespace trvx::status {

// What is known of one UPS, from a running client's snapshot or straight from its server.
// Numeric readings keep the client's markers: -1 the UPS cannot supply the value, -2 nothing
// received yet. Texts are UTF-8.
struct UpsReport {
  std::string address;    // as configured in the client, or as given on the command line
  std::string ipAddress;  // where the requests go; empty when unresolved
  bool fromClient = false;
  bool local = false;
  std::string location;
  std::string manufacturer = " ";
  std::string model = " ";
  std::string version = " ";
  // Monitor state: 0 normal, 1 on battery, 2 battery low, 3 reducing, 4 boosting, 5 off,
  // 6 switching off, 7 on bypass, 8 no communication, 9 not known yet.
  int state = 9;
  Readings readings;
  int64_t nShutdownLeft = -3;  // seconds to the client's shutdown, -3 none (client only)
  std::string noCommCause;     // why a local server has no communication (client only)
};

// The monitor state a status reply gives, as the client derives it (this tool never asks
// for a switch-off itself, so a running countdown always means "switching off"). A reply
// without valid status or battery-low fields means the server has lost its UPS.
int StateFromReadings(const UpsReport& r);

// English name of a monitor state ("Normal", ..., "No communication"), " " for 9.
std::string StateText(int state);
// The readouts' value texts: "unavailable", " " for nothing received, else value and unit.
std::string TenthsText(int value, const char* unit);
std::string WholeText(int64_t value, const char* unit);
std::string UpsStatusText(int code);
std::string BatteryConditionText(int code);
std::string DiagnosticText(int code);
std::string WorkingTimeText(int64_t seconds);

// The four output forms.
std::string FormatKeyValue(const std::vector<UpsReport>& ups);
std::string FormatJson(const std::vector<UpsReport>& ups);
std::string FormatPrometheus(const std::vector<UpsReport>& ups);

// Monitoring-plugin result: exit code 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN and the one
// status line with performance data.
struct CheckResult {
  int code = 3;
  std::string line;
};
// Code of one state: normal and voltage regulation 0; on battery, bypass and a switch-off
// in progress 1; battery low, no communication and off 2; not known yet 3.
int CheckCode(int state);
// `warnings`: what is wrong beside the UPS states (a setting the client cannot read); each
// makes the result at least WARNING and is said after the states.
CheckResult FormatCheck(const std::vector<UpsReport>& ups,
                        const std::vector<std::string>& warnings = {});

}  // namespace trvx::status
