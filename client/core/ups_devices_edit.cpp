#include "client/core/ups_devices_edit.h"

#include <algorithm>
#include <memory>
#include <set>

#include "client/model/event_log_row.h"
#include "common/codepage.h"
#include "common/single_line.h"

namespace trvx {

std::string UpsDevicesEdit::Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

UpsDevicesEdit::UpsDevicesEdit(const UpsList& ups) {
  for (const auto& entry : ups) {
    items_.push_back({UpsName(*entry), entry->dwId});
    shown_.push_back(entry->dwId);
  }
}

UpsDevicesEdit::AddResult UpsDevicesEdit::Add(std::string_view address) {
  const std::string trimmed = Trim(address.substr(0, kMaxAddress));
  if (trimmed.empty()) return AddResult::kEmpty;
  if (!IsSingleLine(trimmed)) return AddResult::kNotOneLine;
  // Existing items end with their address in brackets, so this compares the address part
  // of every line, old or new.
  const std::string key = "[" + ToUpper1250(trimmed) + "]";
  for (size_t i = items_.size(); i-- > 0;) {
    const std::string upper = ToUpper1250(items_[i].text);
    if (upper.size() >= key.size() &&
        upper.compare(upper.size() - key.size(), key.size(), key) == 0) {
      return AddResult::kDuplicate;
    }
  }
  items_.push_back({"[" + trimmed + "]", 0});
  return AddResult::kAdded;
}

bool UpsDevicesEdit::Remove(size_t item) {
  if (item >= items_.size()) return false;
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(item));
  return true;
}

UpsDevicesEdit::Applied UpsDevicesEdit::Apply(UpsList& ups, int32_t selected,
                                              const std::function<void(uint32_t)>& onRemove) const {
  Applied out;
  const bool hadSelection = selected >= 0 && static_cast<size_t>(selected) < ups.size();
  const uint32_t selectedId = hadSelection ? ups[static_cast<size_t>(selected)]->dwId : 0;

  // Only what the person saw and took off goes: an entry that joined the list since (a
  // refused apply shows the newer list under the same edit) is not theirs to remove.
  auto listed = [this](uint32_t id) {
    return std::find(shown_.begin(), shown_.end(), id) == shown_.end() ||
           std::any_of(items_.begin(), items_.end(), [id](const Item& i) { return i.data == id; });
  };
  for (size_t i = ups.size(); i-- > 0;) {
    const uint32_t id = ups[i]->dwId;
    if (listed(id)) continue;
    out.changed = true;
    if (onRemove) onRemove(id);
    out.removedIds.push_back(id);
    // The entry's destructor cancels its lookup and closes its warning window.
    ups.erase(ups.begin() + static_cast<std::ptrdiff_t>(i));
  }

  out.selected = -1;
  if (hadSelection) {
    for (size_t i = 0; i < ups.size(); ++i) {
      if (ups[i]->dwId == selectedId) out.selected = static_cast<int32_t>(i);
    }
  }

  // The smallest identifier not in use for each new entry. Numbers are only taken from here
  // on, so the smallest free one never goes down: one walk serves every new entry, where a
  // search per entry made a long list cubic.
  std::set<uint32_t> used;
  for (const auto& e : ups) used.insert(e->dwId);
  uint32_t next = 1;
  for (const Item& item : items_) {
    if (item.data != 0) continue;
    while (used.count(next) != 0) ++next;
    const uint32_t id = next;
    used.insert(id);
    auto entry = std::make_unique<CUPSConfig>();
    entry->sAddress = item.text.substr(1, item.text.size() - 2);
    entry->dwId = id;
    out.changed = true;
    out.added.push_back(entry.get());
    ups.push_back(std::move(entry));
  }
  return out;
}

}  // namespace trvx
