/*
 * Passes the monitor's news and requests to the main window while one is open; without one,
 * messages and warnings go to the headless view and the rest is dropped or answered with nullptr.
 * OpenWindow sets window_ and the deleter of its handle clears it, which is why the forwarding
 * methods test that pointer first. Message boxes are kept apart from the window: EndRun sorts out
 * which stay open, and WaitForFinalMessages then runs the event loop until those are closed. The
 * free functions at the end decide whether there is a desktop and create the application for it.
 */
#include "client/core/ui/windowed_view.h"

#include <pthread.h>

#include <QApplication>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "client/core/ui/client_icons.h"
#include "client/core/ui/main_dlg.h"
#include "client/core/ui/ui_text.h"
#include "client/core/window_host.h"
#include "common/ui/text_room.h"

namespace trvx::ui {

WindowedView::WindowedView(bool trayAvailable) : trayAvailable_(trayAvailable) {}

// A box that was closed has deleted itself and left its QPointer null, so only the remaining ones
// are deleted here. Those made in MessageBox have no parent that would do it.
WindowedView::~WindowedView() {
  for (const auto* list : {&boxes_, &final_}) {
    for (const auto& box : *list) {
      if (box) delete box.data();
    }
  }
}

std::shared_ptr<void> WindowedView::OpenWindow(CMonitorController& controller) {
  auto host = std::make_shared<ControllerWindowHost>(controller);
  std::shared_ptr<void> window = OpenWindow(*host);
  // The host lives as long as the window that works on it.
  return std::shared_ptr<void>(host.get(), [host, window](void*) mutable {
    // The window goes first, because CMainDlg holds a reference to the host that must stay valid
    // through its destructor.
    window.reset();
    host.reset();
  });
}

std::shared_ptr<void> WindowedView::OpenWindow(WindowHost& host) {
  // Qt's own buttons in the window's language, as its texts are.
  LoadQtTranslation(host.Language());
  auto* window = new CMainDlg(host, trayAvailable_);
  window_ = window;
  // The deleter uses this view, so the handle must be released before the view is destroyed.
  // Clearing window_ ahead of the delete keeps calls made during the teardown away from a
  // half-destroyed window.
  return std::shared_ptr<void>(window, [this](void* p) {
    window_ = nullptr;
    delete static_cast<CMainDlg*>(p);
  });
}

void WindowedView::MessageBox(const std::string& text, Icon icon) {
  if (window_ != nullptr) {
    window_->MessageBox(text, icon);
    return;
  }
  headless_.MessageBox(text, icon);
  auto* box =
      new QMessageBox(icon == Icon::kStop ? QMessageBox::Critical : QMessageBox::Information,
                      MainText(57344), QtFrom1250(text), QMessageBox::Ok);
  box->setObjectName("monitorMessageBox");
  box->setTextFormat(Qt::PlainText);
  box->setAttribute(Qt::WA_DeleteOnClose);
  // Not modal, so show() returns at once and the caller carries on while the box is open.
  box->setModal(false);
  box->setWindowIcon(ClientIcon(kClientIcon));
  box->show();
  boxes_.emplace_back(box);
}

WarnWindow* WindowedView::CreateWarning(CUPSConfig& entry, const platform::Clock& clock) {
  return window_ != nullptr ? window_->CreateWarning(entry, clock)
                            : headless_.CreateWarning(entry, clock);
}

// Returns nullptr without a window, where CreateWarning falls back to headless_, so callers must
// expect it.
WarnWindow* WindowedView::CreateRemoteWarning(CUPSConfig& entry, const platform::Clock& clock,
                                              std::function<std::string()> text,
                                              std::function<void()> dontShowAgain) {
  return window_ != nullptr
             ? window_->CreateRemoteWarning(entry, clock, std::move(text), std::move(dontShowAgain))
             : nullptr;
}

EventList* WindowedView::MonitoredEventList() {
  return window_ != nullptr ? window_->MonitoredEventList() : nullptr;
}

// News that arrives without a window is dropped, not queued for a later one.
#define TRVX_FORWARD(call) \
  if (window_ != nullptr) window_->call

void WindowedView::EntryChanged(const CUPSConfig& e, int i, EntryChange w) {
  TRVX_FORWARD(EntryChanged(e, i, w));
}
void WindowedView::AlarmChanged(bool a, bool f) { TRVX_FORWARD(AlarmChanged(a, f)); }
void WindowedView::ListChanged() { TRVX_FORWARD(ListChanged()); }
void WindowedView::RemoveTrayIcon() { TRVX_FORWARD(RemoveTrayIcon()); }
void WindowedView::UpdateMenus(bool l, bool h, bool u) { TRVX_FORWARD(UpdateMenus(l, h, u)); }
void WindowedView::SetCommandRights(const CommandRights& r) { TRVX_FORWARD(SetCommandRights(r)); }
void WindowedView::InitDisplays(const CUPSConfig* m, bool h) { TRVX_FORWARD(InitDisplays(m, h)); }
void WindowedView::ShowMonitored(const CUPSConfig* e) { TRVX_FORWARD(ShowMonitored(e)); }
void WindowedView::SetMonitoringShown(bool s) { TRVX_FORWARD(SetMonitoringShown(s)); }
void WindowedView::SetServiceLost(bool l) { TRVX_FORWARD(SetServiceLost(l)); }

#undef TRVX_FORWARD

void WindowedView::EndRun() {
  for (auto& box : boxes_) {
    if (box) box->close();
  }
  boxes_.clear();
  if (window_ != nullptr) {
    // Must come before TakeFinalMessages, which hands over the boxes that this call leaves open.
    window_->EndRun();
    for (auto& box : window_->TakeFinalMessages()) final_.push_back(box);
  }
}

std::vector<QMessageBox*> WindowedView::FinalMessages() const {
  std::vector<QMessageBox*> open;
  for (const auto* list : {&final_, &boxes_}) {
    for (const auto& box : *list) {
      // Visibility decides, so a box just closed no longer counts even if its deletion is still
      // pending.
      if (box && box->isVisible()) open.push_back(box.data());
    }
  }
  return open;
}

void WindowedView::WaitForFinalMessages() {
  if (FinalMessages().empty()) return;
  // Nothing runs any more that a stop would have to end in order: let the signals end the
  // process as they normally do.
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, s);
  // Changes the mask of the calling thread only; a stop signal already pending there takes effect
  // here.
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  while (!FinalMessages().empty()) {
    // Sleeps until an event arrives, then the condition is checked again, so waiting costs no
    // processor time.
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
}

bool DesktopRequested() {
  const char* headless = std::getenv("TRVX_HEADLESS");
  // Only the exact value 1 counts: TRVX_HEADLESS=1 wins over DISPLAY=:0, while TRVX_HEADLESS=yes
  // changes nothing.
  if (headless != nullptr && std::strcmp(headless, "1") == 0) return false;
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM");
}

// argc is a reference because QApplication keeps referring to it; argc and argv must outlive the
// returned object.
std::unique_ptr<QCoreApplication> CreateClientApplication(int& argc, char** argv,
                                                          bool& trayAvailable) {
  trayAvailable = false;
  if (!DesktopRequested()) return nullptr;
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  // A display that cannot be reached (a stale DISPLAY in a remote shell) must not end the
  // client: Qt then falls back to the offscreen platform, where the window simply has
  // nobody to look at it.
  if (!set("QT_QPA_PLATFORM")) {
    // Has to be set before QApplication is constructed, which is when Qt loads its platform. The
    // names are tried from left to right, so with WAYLAND_DISPLAY set the order is wayland, xcb,
    // offscreen. A platform already named in the environment is kept as it is.
    qputenv("QT_QPA_PLATFORM", set("WAYLAND_DISPLAY") ? "wayland;xcb;offscreen" : "xcb;offscreen");
  }
  auto app = std::make_unique<QApplication>(argc, argv);
  // Closing a window or a dialog never ends the client.
  app->setQuitOnLastWindowClosed(false);
  UseRoomForTexts(*app);
  // Can be asked only once the application exists.
  trayAvailable = QSystemTrayIcon::isSystemTrayAvailable();
  return app;
}

}  // namespace trvx::ui
