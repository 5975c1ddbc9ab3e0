/*
 * Packs the readings into the session frame's block and back, both ways by the same table walk, so
 * the two layouts cannot drift apart.
 */
#include "common/readings.h"

namespace trvx {

namespace {

// Counts the members of an aggregate: the most initialisers it accepts.
struct AnyMember {
  // Declared only: it is used in unevaluated checks, never called.
  template <class T>
  operator T() const;
};
template <class T, class... A>
constexpr size_t MemberCount() {
  // Tries one initialiser more than A holds and recurses until the aggregate refuses it; twelve
  // members stop it at twelve.
  if constexpr (requires { T{A{}..., AnyMember{}}; }) {
    return MemberCount<T, A..., AnyMember>();
  } else {
    return sizeof...(A);
  }
}
static_assert(MemberCount<Readings>() == std::tuple_size_v<decltype(kReadingFields)>,
              "every member of Readings needs its row in kReadingFields");

}  // namespace

SessionReadingsBlock EncodeSessionReadings(const Readings& r, int32_t shutdownLeft) {
  SessionReadingsBlock block{};
  ForEachReading([&](const auto& f) { PutReading(&block[f.sessionOffset], r.*f.member, false); });
  // Bytes 23 to 26, between dwAutonomy and lSwitchOffCountdown, which the walk leaves at zero.
  PutReading(&block[kSessionShutdownLeftOffset], shutdownLeft, false);
  return block;
}

// The pointer carries no length, so the caller must supply all 31 bytes.
Readings DecodeSessionReadings(const uint8_t* block, int32_t& shutdownLeft) {
  Readings r;
  ForEachReading([&](const auto& f) {
    using T = typename std::decay_t<decltype(f)>::Type;
    r.*f.member = GetReading<T>(&block[f.sessionOffset], false);
  });
  shutdownLeft = GetReading<int32_t>(&block[kSessionShutdownLeftOffset], false);
  return r;
}

}  // namespace trvx
