#include "client/core/controller/local_addresses.h"

#include <QObject>
#include <QSocketNotifier>
#include <algorithm>
#include <optional>
#include <utility>

namespace trvx {

LocalAddresses::LocalAddresses(QObject* context, const MonitorSettings& settings,
                               std::vector<std::string>& list, std::function<bool()> live,
                               std::function<void()> changed)
    : context_(context),
      settings_(settings),
      list_(list),
      live_(std::move(live)),
      changed_(std::move(changed)) {}

LocalAddresses::~LocalAddresses() = default;

void LocalAddresses::Start() {
  // The interfaces alone miss this computer's own name: Debian maps it to 127.0.1.1 in the
  // hosts file, and a floating address may be named there too. An entry holding the host
  // name must still count as local, or its tasks are dropped and no switch-off is asked.
  // That name goes to the resolver, which may not answer for a long time: it is looked up
  // in the background and its addresses join the list when they come.
  hostName_ = platform::HostName();
  ownNameAddresses_.clear();
  Refresh();
  if (!hostName_.empty()) {
    if (settings_.lookupHostName) {
      QMetaObject::invokeMethod(
          context_,
          [this] {
            if (!live_()) return;
            TakeOwnNameAddresses(settings_.lookupHostName(hostName_));
          },
          Qt::QueuedConnection);
    } else {
      const std::string name = hostName_;
      ownNameLookup_ = std::make_unique<platform::OffThread<platform::HostLookupResult>>(
          [name] { return platform::LookUpHost(name); });
      ownNameNotifier_ =
          platform::WhenDone(*ownNameLookup_, context_, [this] { TakeOwnNameAnswer(); });
    }
  }
  // Addresses come and go while the client runs (DHCP, a floating address taken over).
  addressWatch_ = std::make_unique<platform::AddressWatch>();
  if (addressWatch_->Fd() >= 0) {
    addressNotifier_ =
        std::make_unique<QSocketNotifier>(addressWatch_->Fd(), QSocketNotifier::Read);
    QObject::connect(addressNotifier_.get(), &QSocketNotifier::activated, context_, [this] {
      if (!addressWatch_->Drain() || !live_()) return;
      Refresh();
      changed_();
    });
  }
}

void LocalAddresses::TakeOwnNameAnswer() {
  std::optional<platform::HostLookupResult> result;
  if (ownNameLookup_) result = ownNameLookup_->Take();
  if (!result) return;
  platform::DropLater(ownNameNotifier_, context_);
  ownNameLookup_.reset();
  if (!live_()) return;
  TakeOwnNameAddresses(std::move(result->addresses));
}

void LocalAddresses::TakeOwnNameAddresses(std::vector<std::string> addresses) {
  ownNameAddresses_ = std::move(addresses);
  Refresh();
  changed_();
}

void LocalAddresses::Refresh() {
  std::vector<std::string>& local = list_;
  if (settings_.localAddressSource) {
    local = settings_.localAddressSource();
  } else {
    local = settings_.localAddresses ? *settings_.localAddresses : platform::LocalIPv4Addresses();
  }
  auto add = [&local](const std::string& address) {
    if (std::find(local.begin(), local.end(), address) == local.end()) local.push_back(address);
  };
  for (const std::string& address : ownNameAddresses_) add(address);
  add("127.0.0.1");
}

bool LocalAddresses::IsLocal(const std::string& address) const {
  if (settings_.loopbackIsLocal && platform::IsLoopbackAddress(address)) return true;
  return std::find(list_.begin(), list_.end(), address) != list_.end();
}

void LocalAddresses::Stop() {
  ownNameNotifier_.reset();
  ownNameLookup_.reset();
  addressNotifier_.reset();
  addressWatch_.reset();
}

}  // namespace trvx
