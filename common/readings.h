#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "common/ups_status_record.h"

namespace trvx {

// Special values of a client's copies of the readings. -1 is the server's "unavailable"
// (all bits set on the wire); the others never leave the client.
inline constexpr int kValueUnavailable = -1;
inline constexpr int kValueNotReceived = -2;
inline constexpr int kValueNotApplicable = -3;

// What one MSG_GET_STATUS reply tells of a UPS, as a client keeps it: the readouts, the
// panels, the actions and every tool read these twelve together.
struct Readings {
  int8_t nBatteryCondition = kValueNotReceived;
  int8_t nBatteryLow = kValueNotReceived;
  int16_t wBatteryVoltage = kValueNotReceived;  // tenths of a volt
  int16_t wInputVoltage = kValueNotReceived;    // tenths of a volt
  int16_t wOutputCurrent = kValueNotReceived;   // tenths of an ampere
  int16_t wLoad = kValueNotReceived;            // percent
  int32_t dwOutputPower = kValueNotReceived;    // watts
  int8_t nStatus = kValueNotReceived;
  int16_t wOutputVoltage = kValueNotReceived;  // tenths of a volt
  int32_t dwAutonomy = kValueNotReceived;      // percent
  int16_t wDiagnostic = kValueNotReceived;
  int32_t lSwitchOffCountdown = -1;  // seconds the server gives until it switches off, -1 none
  bool operator==(const Readings&) const = default;
};

// One reading's name and its places in the two wire layouts. A reading is added by one row
// in kReadingFields: the status reply, the session frame, the snapshot and the tools walk it.
template <class T, class R>
struct ReadingField {
  using Type = T;
  using Record = R;
  std::string_view name;  // also its key in the status snapshot
  T Readings::*member;
  R UPSStatusRecord::*record;  // null: the server keeps it outside its record
  size_t statusOffset;         // in the status payload, network order
  size_t sessionOffset;        // in the session frame's readings block, little-endian
};

template <class T, class R>
constexpr ReadingField<T, R> Reading(std::string_view name, T Readings::*member,
                                     R UPSStatusRecord::*record, size_t statusOffset,
                                     size_t sessionOffset) {
  static_assert(sizeof(T) == sizeof(R), "the server's field and the client's copy differ");
  return {name, member, record, statusOffset, sessionOffset};
}
template <class T>
constexpr ReadingField<T, T> Reading(std::string_view name, T Readings::*member,
                                     size_t statusOffset, size_t sessionOffset) {
  return {name, member, nullptr, statusOffset, sessionOffset};
}

// The session frame's block of readings has one slot that is not a reading: the seconds
// left to this client's own shutdown, which the executor keeps.
inline constexpr size_t kSessionReadingsSize = 31;
inline constexpr size_t kSessionShutdownLeftOffset = 23;

inline constexpr auto kReadingFields = std::make_tuple(
    Reading("nBatteryCondition", &Readings::nBatteryCondition, &UPSStatusRecord::nBatteryCondition,
            16, 0),
    Reading("nBatteryLow", &Readings::nBatteryLow, &UPSStatusRecord::nBatteryLow, 0, 1),
    Reading("wBatteryVoltage", &Readings::wBatteryVoltage, &UPSStatusRecord::wBatteryVoltage, 1, 3),
    Reading("wInputVoltage", &Readings::wInputVoltage, &UPSStatusRecord::wInputVoltage, 3, 5),
    Reading("wOutputCurrent", &Readings::wOutputCurrent, &UPSStatusRecord::wOutputCurrent, 5, 7),
    Reading("wLoad", &Readings::wLoad, &UPSStatusRecord::wLoad, 7, 9),
    Reading("dwOutputPower", &Readings::dwOutputPower, &UPSStatusRecord::dwOutputPower, 9, 15),
    Reading("nStatus", &Readings::nStatus, &UPSStatusRecord::nStatus, 13, 2),
    Reading("wOutputVoltage", &Readings::wOutputVoltage, &UPSStatusRecord::wOutputVoltage, 14, 11),
    Reading("dwAutonomy", &Readings::dwAutonomy, &UPSStatusRecord::dwAutonomy, 21, 19),
    Reading("wDiagnostic", &Readings::wDiagnostic, &UPSStatusRecord::wDiagnostic, 25, 13),
    Reading("lSwitchOffCountdown", &Readings::lSwitchOffCountdown, 17, 27));

// Calls `f` with every row of kReadingFields, in the order of the fields in Readings.
template <class F>
constexpr void ForEachReading(F&& f) {
  std::apply([&](const auto&... field) { (f(field), ...); }, kReadingFields);
}

// A field of sizeof(T) bytes, most significant byte first when `bigEndian`.
template <class T>
void PutReading(uint8_t* p, T value, bool bigEndian) {
  const auto v = static_cast<std::make_unsigned_t<T>>(value);
  for (size_t i = 0; i < sizeof(T); ++i) {
    p[bigEndian ? sizeof(T) - 1 - i : i] = static_cast<uint8_t>(v >> (8 * i));
  }
}
template <class T>
T GetReading(const uint8_t* p, bool bigEndian) {
  std::make_unsigned_t<T> v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    v = static_cast<std::make_unsigned_t<T>>(
        v | (std::make_unsigned_t<T>{p[bigEndian ? sizeof(T) - 1 - i : i]} << (8 * i)));
  }
  return static_cast<T>(v);
}

// The session frame's readings block; `shutdownLeft` fills its one other slot.
using SessionReadingsBlock = std::array<uint8_t, kSessionReadingsSize>;
SessionReadingsBlock EncodeSessionReadings(const Readings& r, int32_t shutdownLeft);
Readings DecodeSessionReadings(const uint8_t* block, int32_t& shutdownLeft);

}  // namespace trvx
