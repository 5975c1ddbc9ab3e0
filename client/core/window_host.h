#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "client/core/options_edit.h"
#include "client/core/ups_devices_edit.h"
#include "client/model/config_file.h"

namespace trvx {

namespace platform {
class Clock;
}
class CEventLog;
class CMonitorController;

// What the main window works on: the configuration it shows and the commands its menus and
// dialogs give. The monitoring controller is one host (the window of a client that protects
// the computer itself); a front-end attached to the service is the other, which shows the
// service's image and sends every command there. The window cannot tell them apart.
class WindowHost {
 public:
  // The answer to the options password.
  enum class PasswordAnswer { kRight, kWrong, kNotChecked };

  virtual ~WindowHost() = default;

  virtual ClientConfig& Config() = 0;
  virtual const CEventLog& EventLog() const = 0;
  virtual const platform::Clock& Clock() const = 0;
  // The language in effect for this run (0 Polish, 1 English).
  virtual int Language() const = 0;
  // The monitored entry, or nullptr.
  virtual CUPSConfig* Monitored() = 0;
  // True once a command must stop where it is: the run ended, or the service it shows went
  // away while a dialog was open (nothing of that dialog may be applied).
  virtual bool Ended() const = 0;
  // True once the run itself has ended ("Exit" must not end it twice).
  virtual bool RunEnded() const { return Ended(); }
  virtual void EndDialog(int code) = 0;
  // True where ending the run closes only this window and protection goes on elsewhere
  // (a window beside the service); the exit question says so.
  virtual bool ClosesOnlyWindow() const { return false; }

  // "Apply" of the devices dialog. False: nothing was applied (the service refused it and
  // the host has said why, or the service is gone); the dialog stays open with the edits.
  virtual bool ApplyDevices(const UpsDevicesEdit& edit) = 0;
  virtual bool ApplyOptions(const OptionsValues& values) = 0;
  // Whether "Options" asks for the password first.
  virtual bool OptionsNeedPassword() const = 0;
  // Whether an options password is stored (the options dialog then stands for it with a
  // placeholder and keeps it unless the person types a new one or clears both fields).
  virtual bool PasswordSet() { return Config().options.HasPassword(); }
  // kNotChecked: the host has told the user why already (or the service is gone); the
  // window asks again without its own "Incorrect password." message.
  virtual PasswordAnswer CheckPassword(std::string_view typed) = 0;
  virtual void SetLanguage(uint32_t language) = 0;
  virtual void SelectMonitored(int32_t index) = 0;
  virtual void TasksChanged() = 0;
  // The events and actions settings of an entry changed (saved at once). False as for
  // ApplyDevices: refused, said why, and the dialog keeps what was typed.
  virtual bool EntrySettingsChanged() = 0;
  // The readouts or panels of the monitored entry changed. The client keeps them for its
  // next save; a front-end hands them to the service now.
  virtual void DisplaySettingsChanged() {}
  // "Clear" of the events log for UPS `id` (0: every UPS); false when it failed.
  virtual bool ClearLog(uint32_t id) = 0;
  // The mail of `event` of entry `id`, as applied, sent now; `done` hears whether the server
  // took it, and its answer or the cause (code page 1250). False (`done` never called) when
  // there is nothing to send.
  using TestMailDone = std::function<void(bool sent, const std::string& text)>;
  virtual bool SendTestMail(uint32_t /*id*/, int /*event*/, TestMailDone /*done*/) { return false; }
};

// The host of the client's own window: every call goes straight to its controller.
class ControllerWindowHost final : public WindowHost {
 public:
  explicit ControllerWindowHost(CMonitorController& controller) : c_(controller) {}

  ClientConfig& Config() override;
  const CEventLog& EventLog() const override;
  const platform::Clock& Clock() const override;
  int Language() const override;
  CUPSConfig* Monitored() override;
  bool Ended() const override;
  void EndDialog(int code) override;
  bool ApplyDevices(const UpsDevicesEdit& edit) override;
  bool ApplyOptions(const OptionsValues& values) override;
  bool OptionsNeedPassword() const override;
  PasswordAnswer CheckPassword(std::string_view typed) override;
  void SetLanguage(uint32_t language) override;
  void SelectMonitored(int32_t index) override;
  void TasksChanged() override;
  bool EntrySettingsChanged() override;
  bool ClearLog(uint32_t id) override;
  bool SendTestMail(uint32_t id, int event, TestMailDone done) override;

  CMonitorController& Controller() { return c_; }

 private:
  CMonitorController& c_;
};

}  // namespace trvx
