#pragma once

#include <QDialog>
#include <array>
#include <cstdint>

#include "client/display/panels.h"

class QListWidget;

namespace trvx::ui {

// "Measurement Panels Settings": the measurement of each of the three panels.
class CPanelsDlg : public QDialog {
  Q_OBJECT

 public:
  // A stored kind past the last row is shown (and applied) as "Off".
  explicit CPanelsDlg(const std::array<uint8_t, kPanelCount>& choices, QWidget* parent = nullptr);

  std::array<uint8_t, kPanelCount> Choices() const { return choices_; }

  void accept() override;

 private:
  std::array<uint8_t, kPanelCount> choices_;
  std::array<QListWidget*, kPanelCount> lists_{};
};

}  // namespace trvx::ui
