/*
 * Finds the tty devices present under /dev, gives each unmapped one a port number, and keeps the
 * pairs in the registry store. A refresh reads the map, passes it to detection as the devices and
 * numbers already taken, and writes back only what detection adds. Looking up a device by number
 * reads the store afresh but does not refresh it, so a newly plugged device is found only once a
 * refresh has stored it.
 */
#include "platform/serial_port_map.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <fstream>

namespace trvx::platform {

namespace {

// "COMn" with n from 1 to 9999 (any letter case); 0 when the text is anything else.
uint32_t ParsePortName(const std::string& text) {
  // The length limit leaves one to four digits, so n cannot exceed 9999. "COM0" passes the digit
  // check but yields 0, the same result as bad text; "com007" yields 7.
  if (text.size() < 4 || text.size() > 7) return 0;
  if (std::toupper(static_cast<unsigned char>(text[0])) != 'C' ||
      std::toupper(static_cast<unsigned char>(text[1])) != 'O' ||
      std::toupper(static_cast<unsigned char>(text[2])) != 'M')
    return 0;
  uint32_t n = 0;
  for (size_t i = 3; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return 0;
    n = n * 10 + static_cast<uint32_t>(text[i] - '0');
  }
  return n;
}

// Index n of "<prefix><n>", or -1.
long DeviceIndex(const std::string& name, const std::string& prefix) {
  // One to four digits must follow the prefix: "ttyS12" gives 12, while "ttyS" alone and "ttySAC0"
  // give -1.
  if (name.size() <= prefix.size() || name.size() > prefix.size() + 4) return -1;
  if (name.compare(0, prefix.size(), prefix) != 0) return -1;
  long n = 0;
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return -1;
    n = n * 10 + (name[i] - '0');
  }
  return n;
}

bool IsCharDevice(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

// The kernel creates ttyS0..ttyS31 whether or not a UART sits behind them; only those with
// a known UART type are real ports.
bool HasUart(const std::string& name) {
  std::ifstream type("/sys/class/tty/" + name + "/type");
  // Reading the type from sysfs leaves the port itself unopened; 0 there is PORT_UNKNOWN.
  int t = -1;
  if (type >> t) return t != 0;
  // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the port from
  // becoming this process's controlling terminal.
  int fd = open(("/dev/" + name).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  serial_struct info{};
  bool real = ioctl(fd, TIOCGSERIAL, &info) == 0 && info.type != PORT_UNKNOWN;
  close(fd);
  return real;
}

}  // namespace

std::string SerialPortName(uint32_t port) { return "COM" + std::to_string(port); }

std::vector<SerialPortEntry> DetectSerialDevices(const std::vector<SerialPortEntry>& existing) {
  struct Found {
    std::string device;
    int group;  // 0 ttyS, 1 ttyUSB, 2 ttyACM
    long index;
  };
  std::vector<Found> found;
  if (DIR* dir = opendir("/dev")) {
    while (dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      static const char* const kPrefixes[] = {"ttyS", "ttyUSB", "ttyACM"};
      for (int g = 0; g < 3; ++g) {
        long index = DeviceIndex(name, kPrefixes[g]);
        if (index < 0) continue;
        std::string path = "/dev/" + name;
        if (!IsCharDevice(path)) break;
        if (g == 0 && !HasUart(name)) break;
        found.push_back({path, g, index});
        break;
      }
    }
    closedir(dir);
  }
  // readdir returns names in no particular order; sorting on the numeric index makes the numbering
  // repeatable and puts ttyS2 before ttyS10.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.group != b.group ? a.group < b.group : a.index < b.index;
  });

  // A mapped number counts as used even when its device is absent now, so an unplugged adapter
  // does not lose its number to another device.
  std::vector<uint32_t> used;
  for (const auto& e : existing) used.push_back(e.port);
  auto isUsed = [&](uint32_t n) { return std::find(used.begin(), used.end(), n) != used.end(); };
  auto isMapped = [&](const std::string& device) {
    return std::any_of(existing.begin(), existing.end(),
                       [&](const SerialPortEntry& e) { return e.device == device; });
  };
  std::vector<SerialPortEntry> added;
  // On-board ports keep their conventional numbers: ttyS0 is COM1.
  for (const auto& f : found) {
    if (f.group != 0 || isMapped(f.device)) continue;
    uint32_t n = static_cast<uint32_t>(f.index) + 1;
    if (isUsed(n)) continue;  // numbered with the others below
    added.push_back({f.device, n});
    used.push_back(n);
  }
  for (const auto& f : found) {
    if (isMapped(f.device)) continue;
    if (std::any_of(added.begin(), added.end(),
                    [&](const SerialPortEntry& e) { return e.device == f.device; }))
      continue;
    // One past the highest number in use; gaps are not filled. With ttyUSB0 mapped to COM5 and
    // ttyS0 and ttyUSB1 new, ttyS0 has taken 1 in the first pass and ttyUSB1 gets 6 here.
    uint32_t n = 1;
    for (uint32_t u : used) n = std::max(n, u + 1);
    added.push_back({f.device, n});
    used.push_back(n);
  }
  return added;
}

std::vector<SerialPortEntry> SerialPortMap(const RegistryStore& store) {
  std::vector<SerialPortEntry> map;
  for (const auto& v : store.Values(kSerialCommKey)) {
    const std::string* data = std::get_if<std::string>(&v.value);
    if (!data) continue;
    uint32_t n = ParsePortName(*data);
    if (n == 0 || v.name.empty()) continue;
    map.push_back({v.name, n});
  }
  // The sort is stable, so devices mapped to the same number keep the store's order and
  // SerialDeviceForPort returns the first of them.
  std::stable_sort(map.begin(), map.end(), [](const SerialPortEntry& a, const SerialPortEntry& b) {
    return a.port < b.port;
  });
  return map;
}

bool RefreshSerialPortMap(RegistryStore& store) {
  std::vector<SerialPortEntry> added = DetectSerialDevices(SerialPortMap(store));
  bool ok = true;
  if (!store.KeyExists(kSerialCommKey)) ok = store.CreateKey(kSerialCommKey);
  // SetString stands before "&& ok", so one failed write does not keep the remaining entries from
  // being tried.
  for (const auto& e : added)
    ok = store.SetString(kSerialCommKey, e.device, SerialPortName(e.port)) && ok;
  return ok;
}

std::string SerialDeviceForPort(const RegistryStore& store, uint32_t port) {
  if (port == 0) return {};
  for (const auto& e : SerialPortMap(store))
    if (e.port == port) return e.device;
  return {};
}

std::vector<std::string> SerialPortNames(RegistryStore& store) {
  bool written = RefreshSerialPortMap(store);
  std::vector<SerialPortEntry> map = SerialPortMap(store);
  if (!written) {
    // A store we may not write still gets the devices present offered.
    std::vector<SerialPortEntry> added = DetectSerialDevices(map);
    // Entries the refresh did manage to store are already in the map, so detection returned only
    // the others and no device is appended twice.
    map.insert(map.end(), added.begin(), added.end());
    std::stable_sort(
        map.begin(), map.end(),
        [](const SerialPortEntry& a, const SerialPortEntry& b) { return a.port < b.port; });
  }
  std::vector<std::string> names;
  for (const auto& e : map) {
    std::string name = SerialPortName(e.port);
    // Two devices may be mapped to one number; its name is still offered once.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

}  // namespace trvx::platform
