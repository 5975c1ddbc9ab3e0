#include "server/link/serial_port.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "platform/journal.h"
#include "platform/registry_store.h"
#include "platform/serial_port_map.h"

namespace trvx {

std::unique_ptr<platform::SerialDevice> OpenMappedSerialPort(uint32_t port,
                                                             const std::string& registryPath) {
  platform::RegistryStore store(registryPath);
  std::string device = platform::SerialDeviceForPort(store, port);
  if (device.empty()) {
    // A device plugged in since the map was last filled: map it now. When the store cannot
    // be written the detected numbers still serve this open.
    std::vector<platform::SerialPortEntry> existing = platform::SerialPortMap(store);
    std::vector<platform::SerialPortEntry> added = platform::DetectSerialDevices(existing);
    for (const auto& e : added) {
      if (e.port == port) device = e.device;
      store.SetString(platform::kSerialCommKey, e.device, platform::SerialPortName(e.port));
    }
  }
  if (device.empty()) return nullptr;
  int error = 0;
  long holder = 0;
  std::unique_ptr<platform::SerialDevice> opened =
      platform::OpenTermiosDevice(device, &error, &holder);
  NoteHeldLine(device, opened == nullptr && error == EBUSY, holder);
  return opened;
}

namespace {

std::mutex gHeldMutex;
std::map<std::string, long> gHeld;  // device -> holder said
std::string gHeldNote;

std::string HeldText(const std::string& device, long holder) {
  return "the serial line " + device + " is in use by " +
         (holder > 0 ? "another program (pid " + std::to_string(holder) + ")"
                     : std::string("another program"));
}

}  // namespace

void NoteHeldLine(const std::string& device, bool held, long holder) {
  // The open is tried again every few seconds while the line is held: one line in the
  // journal per holder, not one per try.
  std::lock_guard<std::mutex> lock(gHeldMutex);
  if (!held) {
    gHeld.erase(device);
    gHeldNote =
        gHeld.empty() ? std::string() : HeldText(gHeld.begin()->first, gHeld.begin()->second);
    return;
  }
  gHeldNote = HeldText(device, holder);
  const auto it = gHeld.find(device);
  if (it != gHeld.end() && it->second == holder) return;
  gHeld[device] = holder;
  platform::JournalF(
      "%s: %s; no communication with the UPS until it is free (tried again every few "
      "seconds)\n",
      program_invocation_short_name, gHeldNote.c_str());
}

std::string HeldLineNote() {
  std::lock_guard<std::mutex> lock(gHeldMutex);
  return gHeldNote;
}

CSerialPort::CSerialPort(SerialOpener opener) : opener_(std::move(opener)) {}

CSerialPort::~CSerialPort() { Close(); }

bool CSerialPort::Open(uint32_t port, const std::string& settings) {
  Close();
  platform::SerialSettings parsed;
  if (port == 0 || !platform::ParseSerialSettings(settings, parsed)) return false;
  std::unique_ptr<platform::SerialDevice> device =
      opener_ ? opener_(port) : OpenMappedSerialPort(port);
  if (!device) return false;
  // Stale bytes from before this open must not be taken for an answer.
  if (!device->Purge() || !device->Configure(parsed)) return false;
  device->Purge();
  device_ = std::move(device);
  port_ = port;
  settings_ = settings;
  return true;
}

void CSerialPort::Close() {
  device_.reset();
  port_ = 0;
}

int CSerialPort::ReadByte() {
  if (!device_) return -1;
  uint8_t b = 0;
  return device_->Read(&b, 1) == 1 ? b : -1;
}

long CSerialPort::Read(uint8_t* buffer, size_t size) {
  if (!device_) return 0;
  return device_->Read(buffer, size);
}

void CSerialPort::WaitReadable(int timeoutMs, const platform::WakeEvent* wake) {
  if (device_) {
    device_->WaitReadable(timeoutMs, wake);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs < 10 ? timeoutMs : 10));
  }
}

bool CSerialPort::Write(const void* data, size_t count) {
  if (!device_) return false;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t sent = 0;
  using Clock = std::chrono::steady_clock;
  Clock::time_point lastProgress = Clock::now();
  while (sent < count) {
    long n = device_->Write(p + sent, count - sent);
    if (n < 0) return false;
    if (n > 0) {
      sent += static_cast<size_t>(n);
      lastProgress = Clock::now();
      continue;
    }
    // Nothing accepted: wait for room, but a line that stays blocked fails the write.
    auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastProgress);
    if (waited.count() >= kWriteStallMs) return false;
    int left = kWriteStallMs - static_cast<int>(waited.count());
    // A device that claims room but takes nothing must not turn this into a busy loop.
    if (device_->WaitWritable(left < 10 ? left : 10))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool CSerialPort::SetLines(bool rts, bool dtr) {
  if (!device_) return false;
  return device_->SetModemLines(rts, dtr);
}

bool CSerialPort::GetLines(bool& cts, bool& dcd) {
  if (!device_) return false;
  return device_->GetModemLines(cts, dcd);
}

bool CSerialPort::Purge() {
  if (!device_) return false;
  return device_->Purge();
}

void CSerialPort::Discard() {
  if (!device_) return;
  device_->PurgeInput();
  uint8_t buffer[256];
  for (int i = 0; i < 16 && device_->Read(buffer, sizeof buffer) > 0; ++i) {
  }
}

bool CSerialPort::HungUp() { return device_ && device_->HungUp(); }

}  // namespace trvx
