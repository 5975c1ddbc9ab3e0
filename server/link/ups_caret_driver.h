#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "server/link/caret_protocol.h"
#include "server/link/ups_driver.h"

namespace trvx {

// The caret-framed protocol. The UPS first declares which items it supports; from then on
// only those are asked for and set.
class CUPSCaretDriver final : public CUPSDriver {
 public:
  CUPSCaretDriver(CUPSShared& shared, const LinkOptions& options) : CUPSDriver(shared, options) {}
  ~CUPSCaretDriver() override = default;

  bool Open() override;
  void Close() override;
  bool Identify() override;
  bool Poll() override;
  bool SetAutoRestart(bool on) override;
  bool SwitchOff(bool autoRestart) override;
  bool SwitchOffAndRestart() override;

  const caret::Items& Items() const { return items_; }

 private:
  // Sends a query or setting and returns the first frame that answers it: for a setting an
  // acknowledgement; for a query a refusal or a data frame of the shape `fits` accepts
  // (any data frame when empty).
  bool Transaction(const std::string& command, std::string& frame,
                   const std::function<bool(std::string_view)>& fits = {});
  // A setting that must be answered exactly "^1".
  bool Set(const std::string& command);
  // Reads one identity text into a record field, or marks it unavailable.
  bool ReadText(int item, const char* query, char* field, size_t size);

  caret::Items items_;
};

}  // namespace trvx
