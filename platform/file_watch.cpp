/*
 * Turns inotify events on a folder into one delayed callback for one file name. The notifier calls
 * Drain when events wait. Drain picks out those that concern the name and starts the calm timer,
 * whose timeout runs the callback.
 */
#include "platform/file_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace trvx::platform {

FileWatch::FileWatch(const std::string& path, QObject* context, std::function<void()> changed,
                     int calmMs)
    : changed_(std::move(changed)) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  name_ = slash == std::string::npos ? path : path.substr(slash + 1);
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return;
  const uint32_t mask =
      IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ONLYDIR;
  // For "/a.cfg" the split leaves an empty folder, which means the root.
  if (::inotify_add_watch(fd_, folder.empty() ? "/" : folder.c_str(), mask) < 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  calm_.setSingleShot(true);
  calm_.setInterval(calmMs);
  QObject::connect(&calm_, &QTimer::timeout, context, [this] { changed_(); });
  notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, context, [this] { Drain(); });
}

FileWatch::~FileWatch() {
  // The notifier must go before its descriptor is closed.
  notifier_.reset();
  if (fd_ >= 0) ::close(fd_);
}

void FileWatch::Drain() {
  alignas(inotify_event) char buf[16 * 1024];
  bool ours = false;
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) break;  // EAGAIN: all read
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      // A lost queue may have held ours.
      if ((e->mask & IN_Q_OVERFLOW) != 0 ||
          (e->len > 0 && std::string(e->name, ::strnlen(e->name, e->len)) == name_)) {
        ours = true;
      }
      // len counts the name's padding nulls too, so it leads to the next record.
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  // Restarts a running timer: at 150 ms, events at 0 and 100 ms give one call at 250 ms.
  if (ours) calm_.start();
}

}  // namespace trvx::platform
