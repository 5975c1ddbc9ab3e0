#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace trvx {

class CUPSConfig;

// The UPS list view: "Location", "Address" and "Status" columns, all left-aligned, text kept
// off the column edges by a margin.
inline constexpr int kUpsListColumns = 3;
inline constexpr int kUpsListMargin = 5;
inline constexpr std::array<uint32_t, kUpsListColumns> kUpsListTitleIds = {57471, 57472, 57473};

// The width of each column for a client area `clientWidth` wide.
int UpsListColumnWidth(int clientWidth);

// The text of cell `column` of the row of `entry`; column 1 says "(signed)" after the address
// of an entry whose datagrams are signed; column 2 is the text of `state`.
std::string UpsListCellText(const CUPSConfig& entry, int column, uint8_t state);

// The item of the "Monitored UPS device" list: "location [address]" without leading blanks,
// so an entry whose location is not known yet shows "[address]".
std::string MonitoredUpsItemText(const CUPSConfig& entry);

// The UPS in the worst state (the first of equals), or nullptr for an empty list. From worst:
// battery low, on battery, switching off, no communication, reducing, boosting, on bypass,
// off, normal, not known yet.
const CUPSConfig* WorstUps(const std::vector<std::unique_ptr<CUPSConfig>>& ups);

// The tray icon's tooltip (code page 1250): the product's name, then "<UPS>: <state>" of the
// worst UPS and, while its event counts down to a shutdown, the seconds left; `unprotected`
// (the service is lost) replaces that line with `unprotectedText`.
std::string TrayTooltip(const std::vector<std::unique_ptr<CUPSConfig>>& ups, bool unprotected,
                        const std::string& unprotectedText);

}  // namespace trvx
