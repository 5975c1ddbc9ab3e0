#include "client/core/client_service.h"

#include <unistd.h>

#include <QCoreApplication>

#include "client/model/config_file.h"
#include "client/model/date_text.h"
#include "common/codepage.h"
#include "common/string_table.h"
#include "platform/file_util.h"
#include "platform/registry_store.h"
#include "platform/service_manager.h"

namespace trvx {

namespace {

void Report(bool interactive, MonitorView& view, std::ostream& out, uint32_t id) {
  if (interactive) {
    view.MessageBox(LoadStr(id), MonitorView::Icon::kStop);
  } else {
    // The texts are in code page 1250, so the console line is converted to UTF-8; the message box
    // takes the text as it is.
    out << Cp1250ToUtf8(LoadStr(id)) << "\n" << std::flush;
  }
}

int ChooseTextLanguage(bool interactive, const platform::RegistryStore& registry, MonitorView& view,
                       std::ostream& out) {
  if (auto path = registry.GetString(platform::kProductKey, "sUpsClientPath")) {
    if (::chdir(path->c_str()) != 0) {
      // Relative names then refer to the folder we were started in.
    }
  }
  uint32_t language = 0;
  ConfigFile file(".", platform::FileRetry(), &registry);
  if (!file.ReadLanguage(language)) {
    language = registry.GetNumber(platform::kProductKey, "dwClientLanguage").value_or(0);
  }
  if (language != 1) return 0;
  const std::string module = "./TrvxC__.en";
  if (platform::FileExists(module) && Strings().LoadModuleFile(module)) return 1;
  Report(interactive, view, out, 57493);
  return 0;
}

}  // namespace

int ChooseLanguage(bool interactive, const platform::RegistryStore& registry, MonitorView& view,
                   std::ostream& out) {
  const int language = ChooseTextLanguage(interactive, registry, view, out);
  SetDateLanguage(language);
  return language;
}

bool RunService(ClientEnvironment& env, int language, ServiceLink& link,
                ServiceStatusReporter& reporter) {
  if (QCoreApplication::instance() == nullptr) {
    env.view.MessageBox(LoadStr(103), MonitorView::Icon::kStop);
    return false;
  }
  CMonitorController window(env.view, env.clock, env.shutdown, env.registry, env.settings, &link,
                            &reporter, language);
  // Declared after `window`, so the widgets are destroyed first, while the controller they were
  // built over still exists.
  const std::shared_ptr<void> widgets = env.openWindow ? env.openWindow(window) : nullptr;
  window.DoModal();
  return !window.Failed();
}

bool ServiceMain(ClientEnvironment& env, int language, ServiceStatusReporter& reporter) {
  // Must stand before `control`, whose handler keeps a reference to it; locals are destroyed in
  // reverse order, so the link goes last.
  ServiceLink link;
  ServiceControlThread control(
      [&reporter, &link](ServiceControl code) { HandleServiceControl(code, reporter, link); });
  // The wait hint is the configured value plus 3000: an absent value gives 3000, a stored 2000
  // gives 5000.
  const uint32_t wait =
      env.registry.GetNumber(platform::kProductKey, "dwWaitOnStartService").value_or(0);
  // A failed report is not fatal: the client protects the computer all the same, and a
  // run in a terminal has nobody to report to.
  reporter.ReportStatus(ServiceStateCode::kStartPending, 0, wait + 3000);
  const bool worked = RunService(env, language, link, reporter);
  // Sent only after RunService has returned, when its controller and widgets are already
  // destroyed.
  reporter.ReportStatus(ServiceStateCode::kStopped, worked ? 0 : 1, 0);
  return worked;
}

int ClientMain(int argc, char** argv, ClientEnvironment& env) {
  const ClientVerb verb = ParseClientVerb(argc > 1 ? argv[1] : nullptr);
  const bool interactive = verb == ClientVerb::kRunService || verb == ClientVerb::kForeground;
  const int language = ChooseLanguage(interactive, env.registry, env.view, env.out);
  if (verb == ClientVerb::kUnknown) {
    env.err << Cp1250ToUtf8(LoadStr(57513)) << std::flush;
    return 2;
  }
  if (!ClientPlatformAllows(verb)) {
    Report(interactive, env.view, env.out, 57512);
    return 0;
  }
  switch (verb) {
    case ClientVerb::kInstall:
    case ClientVerb::kUninstall:
    case ClientVerb::kStart:
    case ClientVerb::kStop: {
      std::unique_ptr<platform::ServiceManager> manager = env.makeManager();
      VerbEnvironment verbEnv{*manager, env.out, ClientProgramPath(), env.sleep};
      RunClientVerb(verb, verbEnv);
      return 0;
    }
    case ClientVerb::kRunService: {
      const bool managed = env.underServiceManager
                               ? env.underServiceManager()
                               : platform::ServiceNotifier::UnderServiceManager();
      // Outside a service manager there is no service to run; end without a word.
      if (!managed) return 0;
      ServiceStatusReporter reporter;
      return ServiceMain(env, language, reporter) ? 0 : 1;
    }
    case ClientVerb::kForeground: {
      ServiceStatusReporter reporter;
      return ServiceMain(env, language, reporter) ? 0 : 1;
    }
  }
  return 0;
}

}  // namespace trvx
