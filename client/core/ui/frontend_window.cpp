#include "client/core/ui/frontend_window.h"

#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QSaveFile>
#include <QStringList>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "client/core/frontend.h"
#include "client/core/service_control.h"
#include "client/core/service_verbs.h"
#include "client/core/session_rights.h"
#include "client/core/ui/main_dlg.h"
#include "client/core/ui/ui_text.h"
#include "client/core/ui/windowed_view.h"
#include "client/display/ui/ups_list_ctrl.h"
#include "client/events/client_host.h"
#include "client/model/date_text.h"
#include "common/string_table.h"
#include "platform/clock.h"
#include "platform/file_util.h"
#include "platform/journal.h"
#include "platform/registry_store.h"
#include "platform/service_manager.h"

namespace trvx::ui {

namespace {

// What the windows show, one "name=value" a line, for a test that runs the real program.
// `seen` gathers every warning text shown so far (one that a status change closed within a
// second is still told).
QByteArray ShownState(const WindowedView& view, const FrontEnd& frontEnd, QStringList& seen) {
  QByteArray out;
  auto line = [&out](const char* name, const QString& value) {
    out += name;
    out += '=';
    out += value.toUtf8().replace('\n', ' ');
    out += '\n';
  };
  const CMainDlg* window = view.Window();
  if (window == nullptr) return out;
  line("lost", frontEnd.Lost() ? "1" : "0");
  line("lostText",
       window->ServiceLostLabel()->isHidden() ? QString() : window->ServiceLostLabel()->text());
  line("trayAlarm", window->TrayAlarm() ? "1" : "0");
  line("revision", QString::number(frontEnd.Revision()));
  line("devicesEnabled", window->Action(32782)->isEnabled() ? "1" : "0");
  for (int r = 0; r < window->UpsList()->RowCount(); ++r) {
    line("ups", window->UpsList()->CellText(r, 0) + " | " + window->UpsList()->CellText(r, 1) +
                    " | " + window->UpsList()->CellText(r, 2));
  }
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->objectName() != "warningDialog" || w->isHidden()) continue;
    if (auto* text = w->findChild<QLabel*>("messageLabel")) {
      line("warning", text->text());
      if (!seen.contains(text->text())) seen << text->text();
    }
  }
  for (const QString& text : seen) line("warningSeen", text);
  line("notification", window->LastNotification());
  return out;
}

}  // namespace

std::optional<int> RunFrontEnd(bool trayAvailable, const platform::RegistryStore& registry,
                               bool autostarted) {
  // The service's folder: its events log and the English texts beside the program.
  if (auto path = registry.GetString(platform::kProductKey, "sUpsClientPath")) {
    if (::chdir(path->c_str()) != 0) {
      // The log viewer then finds no log; everything else comes over the socket.
    }
  }
  WindowedView view(trayAvailable);
  FrontEndSettings settings;
  settings.paths = SessionSocketCandidates();
  FrontEnd frontEnd(view, platform::DefaultClock(), settings);
  // The end of the desktop session (SIGTERM) or Ctrl-C ends this window, as "Exit" does, and
  // from the start: a refusal or a question on the way there ends with it, whoever reads it.
  // (The signals are blocked in every thread; only this one takes them.)
  bool running = false;
  std::atomic<bool> ending{false};  // set on the control thread, which takes the signal
  ServiceControlThread control([&frontEnd, &running, &ending](ServiceControl code) {
    if (code != ServiceControl::kStop) return;
    ending = true;
    QMetaObject::invokeMethod(
        &frontEnd,
        [&frontEnd, &running] {
          if (running) {
            frontEnd.EndDialog(kIdOk);
          } else {
            QCoreApplication::exit(0);  // every message box and wait there is
          }
        },
        Qt::QueuedConnection);
  });
  std::string reason;
  const FrontEnd::AttachResult attach = frontEnd.Attach(reason);
  if (ending) return 0;
  const bool installed = platform::ServiceUnitExists(kClientServiceName);
  // The texts of the service's language, as its own windows would show them; without a
  // service to ask, the client's stored one.
  const bool english =
      attach == FrontEnd::AttachResult::kAttached
          ? frontEnd.ServiceLanguage() == 1
          : StoredClientLanguage(registry, QLocale::system().language() != QLocale::Polish) == 1;
  int language = 0;
  if (english) {
    if (platform::FileExists("./TrvxC__.en") && Strings().LoadModuleFile("./TrvxC__.en")) {
      language = 1;
    } else if (attach == FrontEnd::AttachResult::kAttached) {
      view.MessageBox(LoadStr(57493), MonitorView::Icon::kStop);
    }
  }
  LoadQtTranslation(language);
  SetDateLanguage(language);
  switch (ChooseFrontEndStart(attach, installed, autostarted)) {
    case FrontEndStart::kMonitorAlone:
      // A stop that came on the way is this run's end, not the monitoring's.
      if (ending) return 0;
      return std::nullopt;
    case FrontEndStart::kEndQuietly:
      platform::JournalF(
          "TrvxC: no window for this user (%s); started by the session's autostart, "
          "it ends\n",
          attach == FrontEnd::AttachResult::kNoService   ? "no client service installed"
          : attach == FrontEnd::AttachResult::kNotMember ? "not a member of group tarvex"
                                                         : reason.c_str());
      return 0;
    case FrontEndStart::kNotMember:
      QMessageBox::critical(nullptr, MainText(57344), MainText(kNotMemberText));
      return 0;
    case FrontEndStart::kRefused:
      // A service runs but will not show itself to this user, or somebody else serves the
      // socket: monitoring alongside it is impossible (it holds the client port), and a
      // planted socket must be heard of, so say why and end.
      QMessageBox::critical(nullptr, MainText(57344), QString::fromStdString(reason));
      return 0;
    case FrontEndStart::kShow:
    case FrontEndStart::kShowLost:
      break;
  }
  frontEnd.SetLanguageInEffect(language);

  const std::shared_ptr<void> window = view.OpenWindow(frontEnd);
  frontEnd.SetBusy([] { return QApplication::activeModalWidget() != nullptr; });

  QTimer dump;
  QByteArray dumped;
  QStringList seen;
  const char* statePath = std::getenv("TRVX_FRONTEND_STATE");
  if (statePath != nullptr && *statePath != '\0') {
    const QString path = QString::fromLocal8Bit(statePath);
    QObject::connect(&dump, &QTimer::timeout, [&view, &frontEnd, &dumped, &seen, path] {
      const QByteArray now = ShownState(view, frontEnd, seen);
      if (now == dumped) return;
      QSaveFile file(path);
      if (file.open(QIODevice::WriteOnly) && file.write(now) == now.size() && file.commit()) {
        dumped = now;
      }
    });
    dump.start(100);
  }
  if (ending) return 0;
  running = true;
  frontEnd.Run();
  return 0;
}

}  // namespace trvx::ui
