/*
 * Lays out the readout labels in a grid, one row for each position, and fills them from an entry
 * through the catalogue. RefreshReadoutNames ends with the values, so it alone suffices after a
 * change of entry or choices, and RefreshReadoutValues serves when only the numbers moved. The
 * status box functions work on a label of the caller's: set up once, then refreshed, with the
 * label's own text as the record of what is shown.
 */
#include "client/display/ui/readouts_view.h"

#include <QGridLayout>

#include "client/display/display_colors.h"
#include "client/display/ui/color_label.h"
#include "client/display/ui/ui_text.h"
#include "client/model/ups_config.h"
#include "common/ui/light_background.h"

namespace trvx::ui {

ReadoutsView::ReadoutsView(const ReadoutCatalogue& catalogue, QWidget* parent)
    : QWidget(parent), catalogue_(catalogue) {
  KeepLightBackground(this);
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(4);
  grid->setVerticalSpacing(4);
  for (int p = 0; p < kReadoutPositions; ++p) {
    const QString n = QString::number(p + 1);
    auto* name = new CColorLabel(this);
    name->setObjectName(QStringLiteral("readoutName") + n);
    auto* sep = new CColorLabel(this);
    sep->setObjectName(QStringLiteral("readoutSeparator") + n);
    auto* value = new CColorLabel(this);
    value->setObjectName(QStringLiteral("readoutValue") + n);
    value->SetTextColor(kValueTextColor);
    value->setMinimumWidth(90);
    for (CColorLabel* l : {name, sep, value}) {
      l->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
      // The position is captured by value, so a click on any of the row's three labels reports the
      // same number, 0 for the first row.
      connect(l, &CColorLabel::clicked, this, [this, p] { emit PositionClicked(p); });
    }
    // A separator keeps its place when empty, so the columns do not shift.
    sep->setMinimumWidth(sep->fontMetrics().horizontalAdvance(QStringLiteral(":")) + 2);
    grid->addWidget(name, p, 0);
    grid->addWidget(sep, p, 1);
    grid->addWidget(value, p, 2);
    // The labels are children of the view, which deletes them; the arrays only point to them.
    names_[static_cast<size_t>(p)] = name;
    separators_[static_cast<size_t>(p)] = sep;
    values_[static_cast<size_t>(p)] = value;
  }
  grid->setColumnStretch(2, 1);
}

void ReadoutsView::RefreshReadoutNames(const CUPSConfig* entry) {
  for (int p = 0; p < kReadoutPositions; ++p) {
    const ReadoutTexts t = ReadoutPositionTexts(catalogue_, entry, p);
    NameLabel(p)->SetTextIfChanged(ToQt(t.name));
    SeparatorLabel(p)->SetTextIfChanged(ToQt(t.separator));
  }
  RefreshReadoutValues(entry);
}

void ReadoutsView::RefreshReadoutValues(const CUPSConfig* entry) {
  for (int p = 0; p < kReadoutPositions; ++p) {
    const QString v = entry != nullptr ? ToQt(FormatReadout(catalogue_, *entry, p)) : QString();
    ValueLabel(p)->SetTextIfChanged(v);
  }
}

void SetupStatusLabel(CColorLabel& label) {
  KeepLightBackground(&label);
  // Set before the face, because SetFontFace takes the weight from the flags.
  label.SetBold(true);
  label.SetFontFace(QStringLiteral("Arial"), 28);
  label.setAlignment(Qt::AlignCenter);
}

void RefreshStatusBox(CColorLabel& label, const CUPSConfig* entry) {
  if (entry == nullptr) {
    label.SetBand(std::nullopt);
    // Emptying the text also makes the next entry's state text differ from it, so band and colour
    // are set again then.
    label.SetTextIfChanged(QString());
    return;
  }
  const QString text = ToQt(StateText(entry->nLastStatus));
  // States are compared by their text: a status with the same text as the one shown leaves band
  // and colour alone.
  if (label.text() == text) return;
  // The state's colour as a band behind text that reads on it (yellow text on the light
  // box could not be read).
  const std::optional<Rgb> band = StateBand(StatusBoxColor(entry->nLastStatus));
  label.SetBand(band);
  // SetTextColor shows only at the next paint, which the setText after it brings about.
  label.SetTextColor(band ? TextOnBand(*band) : StatusBoxColor(entry->nLastStatus));
  label.setText(text);
}

}  // namespace trvx::ui
