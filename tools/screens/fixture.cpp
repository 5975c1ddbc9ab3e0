/*
 * Builds the sample data that screens are drawn from: three UPS entries, two scheduled tasks, one
 * model record and an event log. The constructor fills the entries and configuration first,
 * because the log lines at the end refer to entries by index and the final load asks for the
 * monitored one. Values are fixed and time comes from a manual clock, so the data does not depend
 * on the machine's date.
 */
#include "tools/screens/fixture.h"

#include "client/model/task_config.h"
#include "client/model/ups_config.h"
#include "client/model/ups_model.h"

namespace trvx::screens {

namespace {

std::unique_ptr<CUPSConfig> NormalUps() {
  auto e = std::make_unique<CUPSConfig>();
  e->dwId = 1;
  e->sAddress = "192.168.1.10";
  e->sIpAddress = "192.168.1.10";
  e->sLocation = "Server room";
  e->bLocal = 1;
  e->sManufacturer = "TARVEX";
  e->sModel = "PRO 1000";
  e->sVersion = "2.01";
  e->nRatedBattVolt = 12;
  e->nRatedCurrent = 45;
  e->nRatedPower = 700;
  e->nLastStatus = STATE_NORMAL;
  // Nothing here derives these readings from nLastStatus above; change both together to keep the
  // entry consistent.
  e->readings.nStatus = 0;
  e->readings.nBatteryCondition = 0;
  e->readings.nBatteryLow = 0;
  e->readings.wInputVoltage = 2301;
  e->readings.wOutputVoltage = 2298;
  e->readings.wBatteryVoltage = 136;
  e->readings.wOutputCurrent = 21;
  e->readings.dwOutputPower = 412;
  e->readings.wLoad = 45;
  e->readings.dwAutonomy = 92;
  e->readings.wDiagnostic = 0;
  e->aReadout = {1, 0, 4, 3};
  e->aPanel = {0, 1, 3};
  return e;
}

std::unique_ptr<CUPSConfig> OnBatteryUps() {
  auto e = std::make_unique<CUPSConfig>();
  e->dwId = 2;
  e->sAddress = "ups-office.example.lan";
  e->sIpAddress = "10.0.0.20";
  e->sLocation = "Office, 2nd floor";
  e->sManufacturer = "TARVEX";
  e->sModel = "HOME 600";
  e->sVersion = "1.10";
  e->nRatedBattVolt = 24;
  e->nLastStatus = STATE_ON_BATTERY;
  e->nEvent = EVENT_MAINS_FAILURE;
  e->readings.nStatus = 1;
  e->readings.nBatteryCondition = 1;
  e->readings.wInputVoltage = 0;
  e->readings.wOutputVoltage = 2290;
  e->readings.wBatteryVoltage = 231;
  e->readings.wOutputCurrent = -1;
  e->readings.dwOutputPower = -1;
  e->readings.wLoad = 38;
  e->readings.dwAutonomy = 55;
  // Sets bits 0 and 7, so more than one diagnostic bit is present at once.
  e->readings.wDiagnostic = 0x0081;
  e->nShutdownLeft = 425;
  e->aReadout = {3, 9, 11, 14};
  e->aPanel = {5, 1, 0};
  return e;
}

// Readings, model and ratings are not assigned here, so they keep what CUPSConfig starts with.
std::unique_ptr<CUPSConfig> SilentUps() {
  auto e = std::make_unique<CUPSConfig>();
  e->dwId = 3;
  e->sAddress = "10.0.0.7";
  e->nLastStatus = STATE_NO_COMMUNICATION;
  return e;
}

}  // namespace

Fixture::Fixture() : clock(5'000'000, 1'700'000'000) {
  // Position matters: index 0 holds dwId 1, index 1 holds dwId 2, and nSelected and the log lines
  // use the index.
  ups.push_back(NormalUps());
  ups.push_back(OnBatteryUps());
  ups.push_back(SilentUps());
  config.SetDefaults();
  // Assigned after SetDefaults so that the defaults cannot replace it.
  config.nSelected = 0;
  config.aLocalAddr = {"192.168.1.10"};

  auto once = std::make_unique<CTaskConfig>();
  once->nAction = 1;
  once->tWhen = TaskDateTime{2023, 11, 18, 22, 30, 0};
  once->nRepeat = 0;
  tasks.push_back(std::move(once));
  auto weekly = std::make_unique<CTaskConfig>();
  weekly->nAction = 2;
  // 7200 + 900 = 8100.
  weekly->nRestartDelay = 2 * 3600 + 15 * 60;
  weekly->tWhen = TaskDateTime{2023, 11, 19, 1, 0, 0};
  weekly->nRepeat = 2;
  tasks.push_back(std::move(weekly));

  auto model = std::make_unique<CUpsModel>();
  // Same maker, model and ratings as NormalUps; keep the two in step.
  model->sManufacturer = "TARVEX";
  model->sModel = "PRO 1000";
  model->nRatedBattVolt = 12;
  model->nRatedCurrent = 45;
  model->nRatedPower = 700;
  models.push_back(std::move(model));

  // A fresh directory per fixture keeps one screen's log lines out of another's.
  folder = std::make_unique<QTemporaryDir>();
  log = std::make_unique<CEventLog>(folder->path().toStdString());
  log->SetClock(&clock);
  struct Line {
    // Index into ups, not a dwId.
    size_t entry;
    int state;
    int code;
    const char* param;
  };
  const Line lines[] = {
      {0, 9, 5, nullptr}, {1, 9, 5, nullptr},
      {2, 9, 5, nullptr},                                           // program startup
      {0, 4, 8, nullptr}, {0, 0, 0, nullptr},                       // AVR, then normal
      {2, 8, 4, nullptr},                                           // communication loss
      {0, 1, 1, nullptr}, {0, 0, 0, nullptr},                       // mains failure, back
      {1, 1, 1, nullptr}, {1, 1, 11, "/opt/tarvex/notify-admins"},  // a failed action
      {0, 2, 2, nullptr}, {0, 6, 3, "Server room [192.168.1.10]"},  // battery low, shutdown
  };
  for (const Line& l : lines) {
    // Spaces the lines apart: twelve steps of 97 leave the clock 1164 seconds past its start.
    clock.AdvanceSeconds(97);
    // A null param becomes nullopt, since building a std::string from a null pointer is undefined.
    log->WriteEvent(*ups[l.entry], l.state, l.code,
                    l.param != nullptr ? std::optional<std::string>(l.param) : std::nullopt);
  }
  // Runs after the writes; with nSelected 0 the id passed is 1.
  log->LoadInto(logRows, Monitored().dwId);
}

// Members are destroyed in reverse order, so log goes before the folder and clock it uses.
Fixture::~Fixture() = default;

}  // namespace trvx::screens
