#pragma once

#include <cstdint>
#include <string>

namespace trvx {

// One row of the model table: nominal ratings of a UPS model.
class CUpsModel {
 public:
  virtual ~CUpsModel() = default;

  std::string sManufacturer;  // upper case
  std::string sModel;         // upper case
  int32_t nRatedBattVolt = 0;
  int32_t nRatedCurrent = 0;
  int32_t nRatedPower = 0;
};

}  // namespace trvx
