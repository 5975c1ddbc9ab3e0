#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/model/config_file.h"

namespace trvx {

// The editing state of the UPS devices dialog: one item per line of its list, each with its
// item data (the `dwId` of an existing entry, 0 for an address added in this run). Nothing
// changes in the UPS list until Apply; dropping the object drops every edit.
class UpsDevicesEdit {
 public:
  struct Item {
    std::string text;  // code page 1250, as the list shows it
    uint32_t data = 0;
  };
  enum class AddResult { kAdded, kEmpty, kDuplicate, kNotOneLine };

  // What Apply did, for the caller to finish the job (resolve the new entries, refresh).
  struct Applied {
    bool changed = false;
    // The monitored index afterwards: where the monitored entry moved to, -1 when it was
    // removed or there was none.
    int32_t selected = -1;
    std::vector<uint32_t> removedIds;
    std::vector<CUPSConfig*> added;  // in list order; their addresses are not resolved yet
  };

  explicit UpsDevicesEdit(const UpsList& ups);

  const std::vector<Item>& Items() const { return items_; }

  // The longest address the edit takes.
  static constexpr size_t kMaxAddress = 256;

  // Appends "[address]" with the address trimmed. An address already listed, in any letter
  // case, is refused; so is an empty one, and one that is not a single line (IsSingleLine:
  // a control character inside it would reach the events log, mail texts and the session).
  AddResult Add(std::string_view address);
  // Removes a line; false when there is no such line.
  bool Remove(size_t item);

  // Removes from `ups` every entry the edit was built from that no item refers to any more
  // (calling `onRemove` with its id first, while the entry still exists); entries `ups` gained
  // since stay and appends a new entry for every added
  // address, with the smallest identifier not in use. `selected` is the monitored index
  // before.
  Applied Apply(UpsList& ups, int32_t selected,
                const std::function<void(uint32_t id)>& onRemove = {}) const;

  static std::string Trim(std::string_view s);

 private:
  std::vector<Item> items_;
  std::vector<uint32_t> shown_;  // the ids of the list the edit was built from
};

}  // namespace trvx
