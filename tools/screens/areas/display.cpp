// The client's display pieces: readouts and panels settings, About, language, and the
// monitoring widgets and UPS list for each UPS of the fixture.
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QVBoxLayout>

#include "client/model/ups_config.h"
#include "client/display/ui/about_dlg.h"
#include "client/display/ui/color_label.h"
#include "client/display/ui/color_list_box.h"
#include "client/display/ui/language_dlg.h"
#include "client/display/ui/measurement_panel.h"
#include "client/display/ui/panels_dlg.h"
#include "client/display/ui/readouts_dlg.h"
#include "client/display/ui/readouts_view.h"
#include "client/display/ui/ups_list_ctrl.h"
#include "tools/screens/fixture.h"
#include "tools/screens/message_box.h"
#include "tools/screens/screens.h"

namespace trvx::screens {
namespace {

// The display widgets as the "Monitoring" page arranges them, showing entry `index`.
std::unique_ptr<QWidget> MonitoringWidgets(Fixture& f, size_t index) {
  using namespace trvx::ui;
  // The page owns what is built below: each widget gets a parent within it, so the raw pointers
  // need no delete and the returned unique_ptr frees the whole tree.
  auto page = std::make_unique<QWidget>();
  page->setObjectName(QStringLiteral("monitoringWidgets"));
  // `index` is not checked, so the fixture must hold an entry for it.
  const CUPSConfig* entry = f.ups[index].get();
  auto* grid = new QGridLayout(page.get());

  auto* readoutsFrame = new QGroupBox(page.get());
  auto* readoutsLayout = new QVBoxLayout(readoutsFrame);
  auto* readouts = new ReadoutsView(f.readouts, readoutsFrame);
  readoutsLayout->addWidget(readouts);
  readouts->RefreshReadoutNames(entry);
  grid->addWidget(readoutsFrame, 0, 0);

  auto* statusFrame = new QGroupBox(page.get());
  auto* statusLayout = new QVBoxLayout(statusFrame);
  auto* status = new CColorLabel(statusFrame);
  status->setObjectName(QStringLiteral("statusLabel"));
  SetupStatusLabel(*status);
  statusLayout->addWidget(status);
  RefreshStatusBox(*status, entry);
  grid->addWidget(statusFrame, 1, 0);

  auto* combo = new QComboBox(page.get());
  // Filled with all entries but set to `index`, so that the box names the same UPS as the widgets
  // around it.
  FillMonitoredUpsBox(combo, f.ups, static_cast<int>(index));
  grid->addWidget(combo, 2, 0);

  // Created without a parent; the addLayout call on the grid further down takes it over.
  auto* panels = new QHBoxLayout;
  std::vector<CMeasurementPanel*> all;
  for (int i = 0; i < 3; ++i) {
    auto* frame = new QGroupBox(page.get());
    auto* frameLayout = new QVBoxLayout(frame);
    auto* panel = new CMeasurementPanel(frame);
    panel->setObjectName(QStringLiteral("measurementPanel%1").arg(i + 1));
    panel->setMinimumSize(120, 230);
    frameLayout->addWidget(panel);
    panels->addWidget(frame);
    // The three panels share the fixture's one scales object, which must outlive them.
    panel->Attach(frame, &f.scales);
    all.push_back(panel);
  }
  // A second pass, so that all three panels are attached before the first is given its UPS and
  // kind. The kind is the panel's position: 0, 1 and 2 from left to right.
  for (int i = 0; i < 3; ++i) {
    all[static_cast<size_t>(i)]->SetUps(entry);
    all[static_cast<size_t>(i)]->SetKind(i, entry);
  }
  // Column 1, from row 0 over three rows: the panels stand beside the readouts, the status and the
  // UPS box. The events list then takes row 3 across both columns.
  grid->addLayout(panels, 0, 1, 3, 1);

  auto* events = new CColorListBox(page.get());
  events->setObjectName(QStringLiteral("eventsListBox"));
  std::vector<EventLogRow> rows;
  // Asks for the rows under this entry's dwId, so the list goes with the UPS shown above it.
  f.log->LoadInto(rows, entry->dwId);
  events->SetRows(rows);
  // Room for at least five rows, however few the log holds.
  events->setMinimumHeight(5 * events->RowHeight());
  grid->addWidget(events, 3, 0, 1, 2);
  return page;
}

}  // namespace
}  // namespace trvx::screens

// Pairs each screen name with a function that builds its widget from the fixture passed to it. The
// functions capture no fixture, so they work on whichever one they are called with.
TRVX_SCREENS_AREA(display) {
  using namespace trvx;
  using namespace trvx::screens;
  using namespace trvx::ui;
  // Names count from 1 and entries from 0: i = 0 gives "client_monitoring_widgets_ups1" for
  // f.ups[0]. `i` is captured by value because the loop variable is gone when the function is
  // called later.
  for (size_t i = 0; i < 3; ++i) {
    screens.AddWidget("client_monitoring_widgets_ups" + std::to_string(i + 1), Program::kClient,
                      [i](Fixture& f) { return MonitoringWidgets(f, i); });
  }
  screens.AddWidget(
      "client_ups_list", Program::kClient,
      [](Fixture& f) {
        auto list = std::make_unique<CUpsListCtrl>();
        list->setObjectName(QStringLiteral("upsListCtrl"));
        // Same size as the QSize handed over below; change both together.
        list->resize(640, 200);
        // The list gets its entries and its columns before Fill puts in the rows.
        list->SetUpsList(&f.ups);
        list->SetupColumns();
        list->Fill();
        // Converted by hand because a lambda's return type is deduced: a plain `return list` would
        // make it a unique_ptr to CUpsListCtrl.
        return std::unique_ptr<QWidget>(std::move(list));
      },
      QSize(640, 200));
  screens.AddWidget("client_readouts_dialog", Program::kClient, [](Fixture& f) {
    return std::make_unique<CReadoutsDlg>(f.readouts, f.Monitored().aReadout, 0);
  });
  screens.AddWidget("client_panels_dialog", Program::kClient,
                    [](Fixture& f) { return std::make_unique<CPanelsDlg>(f.Monitored().aPanel); });
  screens.AddWidget("client_about_dialog", Program::kClient, [](Fixture&) {
    // The callback stands in for the dialog's action on a string: it does nothing and reports
    // success.
    return std::make_unique<CAboutDlg>(nullptr, [](const QString&) { return true; });
  });
  screens.AddWidget("client_language_dialog", Program::kClient,
                    [](Fixture&) { return std::make_unique<CLanguageDlg>(0); });
  screens.AddWidget("client_message_language_restart", Program::kClient, [](Fixture&) {
    return MessageBoxScreen(57344, 57494, QMessageBox::Warning, QMessageBox::Ok);
  });
  screens.AddWidget("client_message_ups_list_empty", Program::kClient, [](Fixture&) {
    return MessageBoxScreen(57344, 57356, QMessageBox::Information, QMessageBox::Ok);
  });
}
