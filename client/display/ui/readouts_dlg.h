#pragma once

#include <QDialog>
#include <array>
#include <cstdint>

#include "client/display/readouts.h"

class QComboBox;
class QListWidget;

namespace trvx::ui {

// "Readouts Panel Settings": the readout of each of the four positions. Opens at the
// clicked position; a double click in the list applies like "Apply".
class CReadoutsDlg : public QDialog {
  Q_OBJECT

 public:
  CReadoutsDlg(const ReadoutCatalogue& catalogue,
               const std::array<uint8_t, kReadoutPositions>& choices, int position,
               QWidget* parent = nullptr);

  // The four choices after "Apply".
  std::array<uint8_t, kReadoutPositions> Choices() const { return model_.Choices(); }

  void accept() override;

 private:
  void PositionChanged(int position);

  ReadoutChoices model_;
  QComboBox* positions_;
  QListWidget* readouts_;
};

}  // namespace trvx::ui
