// The NUT line protocol as a NUT server's answers reach our driver: every line through the
// word splitter; a LIST VAR answer through the list reader into the record; and what the
// record then says as NUT variables read back to the same status.
//
// Input: the bytes of a server's answer, lines ending in "\n" (corpus: answers of NUT's
// upsd with dummy-ups).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "server/link/nut_protocol.h"

namespace {

using namespace trvx;

void CheckQuoteRoundTrip(const std::string& word) {
  auto back = nut::SplitLine(nut::Quote(word));
  if (!back || back->size() != 1 || (*back)[0] != word) std::abort();
}

void CheckRecord(const UPSStatusRecord& r) {
  switch (r.nStatus) {
    case kStatusNormal:
    case kStatusOnBattery:
    case kStatusBypass:
    case kStatusReducing:
    case kStatusBoosting:
    case kStatusOff:
      if (r.nBatteryLow != 0 && r.nBatteryLow != 1) std::abort();
      break;
    case kStatusUnknown:
      if (r.nBatteryLow != -1) std::abort();
      break;
    default:
      std::abort();
  }
  if (r.dwAutonomy < -1 || r.dwAutonomy > 100) std::abort();
  if (r.wInputVoltage < -1 || r.wLoad < -1 || r.dwOutputPower < -1) std::abort();
  // Identity texts stay within their fields.
  FieldText(r.szManufacturer, sizeof r.szManufacturer);
  FieldText(r.szModel, sizeof r.szModel);
  FieldText(r.szVersion, sizeof r.szVersion);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string> vars;
  std::string ups;
  bool inList = false, ended = false;
  size_t rows = 0;
  while (!input.empty() && !ended) {
    size_t nl = input.find('\n');
    std::string_view line = input.substr(0, nl);
    input.remove_prefix(nl == std::string_view::npos ? input.size() : nl + 1);
    if (line.size() > nut::kMaxReplyLine) break;  // the driver drops such a server
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto words = nut::SplitLine(line)) {
      for (const std::string& w : *words) CheckQuoteRoundTrip(w);
    }
    if (!inList) {
      // "BEGIN LIST VAR <ups>": the reader follows the UPS it asked about.
      auto words = nut::SplitLine(line);
      if (words && words->size() == 4 && (*words)[0] == "BEGIN" && (*words)[1] == "LIST" &&
          (*words)[2] == "VAR") {
        ups = (*words)[3];
        inList = true;
      }
      nut::ParseTarget(line);
      continue;
    }
    if (line == "END LIST VAR " + ups) {
      ended = true;
      break;
    }
    auto row = nut::ListRow(line, "VAR", ups);
    if (!row || ++rows > nut::kMaxListLines) break;  // out of step: the driver disconnects
    if (row->size() >= 4) vars[(*row)[2]] = (*row)[3];
  }

  UPSStatusRecord r;
  r.Reset();
  nut::ApplyVariables(vars, r, true);
  CheckRecord(r);
  nut::ApplyVariables(vars, r, false);
  CheckRecord(r);

  // Our own front shows this record; our driver reading that back sees the same state.
  if (r.nStatus != kStatusUnknown) {
    r.bCommOK = 1;
    std::map<std::string, std::string> shown;
    for (const auto& [name, value] : nut::RecordVariables(r, false, -1)) {
      auto row = nut::ListRow("VAR tarvex " + name + " " + nut::Quote(value), "VAR", "tarvex");
      if (!row || row->size() != 4 || (*row)[3] != value) std::abort();
      shown[name] = value;
    }
    UPSStatusRecord back;
    back.Reset();
    nut::ApplyVariables(shown, back, true);
    if (back.nStatus != r.nStatus || back.nBatteryLow != r.nBatteryLow) std::abort();
  }
  return 0;
}
