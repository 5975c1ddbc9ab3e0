#pragma once

#include <QTemporaryDir>
#include <memory>
#include <string>
#include <vector>

#include "client/model/config_file.h"
#include "client/model/trvx_config.h"
#include "client/display/panels.h"
#include "client/display/readouts.h"
#include "client/events/event_log.h"
#include "platform/clock.h"

namespace trvx::screens {

// What the windows show: three UPS entries (0: normal with a 12 V battery and ratings,
// 1: on battery with a shutdown countdown, 2: never answered, no communication), two
// scheduled tasks, and an events log with lines in several states. Built after the string
// table of the language being rendered is loaded.
struct Fixture {
  Fixture();
  ~Fixture();

  platform::ManualClock clock;  // fixed date and time (2023-11-14 22:13 UTC)
  UpsList ups;
  TaskList tasks;
  CTrvxConfig config;  // nSelected: the monitored entry (0)
  ModelTable models;

  // The events log file in a temporary folder, and its lines as the main window shows them
  // for the monitored entry (newest first).
  std::unique_ptr<QTemporaryDir> folder;
  std::unique_ptr<CEventLog> log;
  std::vector<EventLogRow> logRows;

  ReadoutCatalogue readouts;
  PanelScales scales;

  CUPSConfig& Monitored() { return *ups[static_cast<size_t>(config.nSelected)]; }
};

}  // namespace trvx::screens
