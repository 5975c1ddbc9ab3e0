#include "client/core/controller/host_lookups.h"

#include <QHostInfo>
#include <QSocketNotifier>
#include <utility>
#include <vector>

#include "platform/clock.h"

namespace trvx {

namespace {

// A host name that did not resolve is looked up again after this pause.
constexpr uint64_t kLookupRetryMs = 30000;

}  // namespace

HostLookups::HostLookups(QObject* context, const platform::Clock& clock,
                         std::function<int(const std::string& name)> start,
                         std::function<void(const QHostInfo&)> done)
    : context_(context), clock_(clock), start_(std::move(start)), done_(std::move(done)) {}

HostLookups::~HostLookups() = default;

void HostLookups::Start(CUPSConfig& entry) {
  entry.CancelLookup();
  entry.szLookupHost = entry.sAddress.substr(0, 256);
  if (start_) {
    entry.hLookup = start_(entry.szLookupHost);
    return;
  }
  // On a thread of our own rather than Qt's lookup pool, which the program's end waits
  // for: a resolver that does not answer must not hold up a stop. Negative ids never
  // meet the ids Qt gives its own lookups (the mail sender's).
  nextId_ = nextId_ <= -1'000'000 ? -1 : nextId_ - 1;
  const int id = nextId_;
  const std::string name = entry.szLookupHost;
  Pending& pending = pending_[id];
  pending.job = std::make_unique<platform::OffThread<platform::HostLookupResult>>(
      [name] { return platform::LookUpHost(name); });
  pending.notifier = platform::WhenDone(*pending.job, context_, [this, id] { Finish(id); });
  entry.hLookup = id;
}

void HostLookups::RetryLater(const CUPSConfig& entry) {
  retryAt_[entry.dwId] = clock_.NowMs() + kLookupRetryMs;
}

void HostLookups::RetryDue(const UpsList& entries) {
  if (retryAt_.empty()) return;
  const uint64_t now = clock_.NowMs();
  for (const auto& entry : entries) {
    auto due = retryAt_.find(entry->dwId);
    if (due == retryAt_.end() || entry->hLookup != 0 || now < due->second) continue;
    retryAt_.erase(due);
    // The entry goes on being polled meanwhile (it stays "No communication"), so an armed
    // switch-off request keeps counting its tries.
    Start(*entry);
  }
}

void HostLookups::TakeAnswers() {
  std::vector<int> ids;
  for (const auto& [id, pending] : pending_) ids.push_back(id);
  for (int id : ids) Finish(id);
}

void HostLookups::Finish(int id) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  const std::optional<platform::HostLookupResult> result = it->second.job->Take();
  if (!result) return;
  platform::DropLater(it->second.notifier, context_);
  pending_.erase(it);
  QHostInfo info(id);
  if (result->addresses.empty()) {
    info.setError(QHostInfo::HostNotFound);
  } else {
    QList<QHostAddress> addresses;
    for (const std::string& a : result->addresses) {
      addresses.append(QHostAddress(QString::fromStdString(a)));
    }
    info.setAddresses(addresses);
  }
  done_(info);
}

}  // namespace trvx
