// A desktop's notification service and tray watcher on the session bus a test starts for
// itself: a program's tray icon then goes through the bus, and every notification it sends
// is appended to a file as "summary<TAB>body" (line breaks as spaces), for the test to read.
//
//   trvx-test-desktop-bus FILE    (DBUS_SESSION_BUS_ADDRESS names the test's own bus)
//
// Writes "ready" on standard output once both names are taken.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QObject>
#include <QStringList>
#include <QVariantMap>
#include <cstdio>

namespace {

class Notifications final : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  explicit Notifications(QString path) : path_(std::move(path)) {}

 public Q_SLOTS:
  uint Notify(const QString& /*app*/, uint replaces, const QString& /*icon*/,
              const QString& summary, const QString& body, const QStringList& /*actions*/,
              const QVariantMap& /*hints*/, int /*timeout*/) {
    QFile file(path_);
    if (file.open(QIODevice::Append)) {
      QString line = summary + '\t' + body;
      line.replace('\n', ' ');
      file.write(line.toUtf8() + '\n');
    }
    return replaces != 0 ? replaces : ++last_;
  }
  QStringList GetCapabilities() { return {"body"}; }
  QString GetServerInformation(QString& vendor, QString& version, QString& specVersion) {
    vendor = "tests";
    version = "1";
    specVersion = "1.2";
    return "trvx-test-desktop-bus";
  }
  void CloseNotification(uint /*id*/) {}

 private:
  QString path_;
  uint last_ = 0;
};

// Enough of a tray host for Qt to put its icons on the bus rather than look for an X tray.
class Watcher final : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ HostRegistered)
  Q_PROPERTY(int ProtocolVersion READ Protocol)
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ Items)

 public:
  bool HostRegistered() const { return true; }
  int Protocol() const { return 0; }
  QStringList Items() const { return items_; }

 public Q_SLOTS:
  void RegisterStatusNotifierItem(const QString& service) { items_ << service; }
  void RegisterStatusNotifierHost(const QString& /*service*/) {}

 private:
  QStringList items_;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 2) {
    std::fputs("usage: trvx-test-desktop-bus FILE\n", stderr);
    return 2;
  }
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    std::fputs("trvx-test-desktop-bus: no session bus\n", stderr);
    return 1;
  }
  Notifications notifications(QString::fromLocal8Bit(argv[1]));
  Watcher watcher;
  const auto exported = QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties;
  if (!bus.registerObject("/org/freedesktop/Notifications", &notifications, exported) ||
      !bus.registerObject("/StatusNotifierWatcher", &watcher, exported) ||
      !bus.registerService("org.freedesktop.Notifications") ||
      !bus.registerService("org.kde.StatusNotifierWatcher")) {
    std::fprintf(stderr, "trvx-test-desktop-bus: %s\n",
                 bus.lastError().message().toLocal8Bit().constData());
    return 1;
  }
  std::puts("ready");
  std::fflush(stdout);
  return app.exec();
}

#include "fake_desktop_bus.moc"
