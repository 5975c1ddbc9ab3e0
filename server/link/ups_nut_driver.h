#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "server/link/nut_protocol.h"
#include "server/link/ups_driver.h"

namespace trvx {

// The NUT UPS behind a port number: a serial port map entry whose device name is
// "nut:UPSNAME@HOST[:PORT]" instead of a device path. Nullopt for a real serial port.
std::optional<nut::Target> NutTargetForPort(int32_t port, const std::string& registryPath);

// A UPS read through a NUT server instead of a serial line. It fills the same record as the
// serial drivers, once a second from LIST VAR; a switch-off becomes the instant commands the
// UPS lists (shutdown.return, shutdown.stayoff), sent with the credentials of the accounts
// file. A lost connection is a UPS that does not answer: the next poll connects again.
// The server is a peer we do not control: one exchange (a poll, an identification, a
// switch-off) has one deadline as a whole, a line that is not the answer asked for drops the
// connection so that a fresh one starts in step, and a posted command ends any wait.
class CUPSNutDriver : public CUPSDriver {
 public:
  CUPSNutDriver(CUPSShared& shared, const LinkOptions& options, nut::Target target);
  ~CUPSNutDriver() override;

  bool Open() override;
  void Close() override;
  bool Identify() override;
  bool Poll() override;
  bool SetAutoRestart(bool on) override;
  bool SwitchOff(bool autoRestart) override;
  bool SwitchOffAndRestart() override;

  // A server that could not be reached or did not know the UPS is tried again at a calm
  // pace, not in a tight loop; a stop ends the pause at once.
  void PauseBeforeRetry();

  // Time allowed for one whole exchange, connecting included: a server slower than this
  // counts as lost.
  static constexpr int kExchangeTimeoutMs = 3000;
  static constexpr int kRetryPauseMs = 1000;

 private:
  // The deadline of the exchange that begins now.
  void StartExchange();
  bool Connect();
  void Disconnect();
  // Drops a connection on which something arrived that nobody asked for.
  void DropIfOutOfStep();
  bool IdentifyNow();
  bool SendLine(const std::string& line);
  bool ReadLine(std::string& line);
  // One request with a one-line reply: "OK ..." or "ERR ..."; anything else drops the
  // connection.
  bool Request(const std::string& line, std::string& reply);
  // A request answered by "BEGIN LIST ..." ... "END LIST ...": the lines in between.
  bool RequestList(const std::string& what, std::vector<std::vector<std::string>>& rows);
  // LIST CMD and LIST RW: what the UPS can be asked to do.
  bool ReadAbilities();
  bool ReadVariables(std::map<std::string, std::string>& vars);
  bool Login();
  bool InstantSwitchOff(bool wantReturn, int32_t restartDelay);

  nut::Target target_;
  int fd_ = -1;
  std::chrono::steady_clock::time_point deadline_;
  std::string inbox_;
  bool loggedIn_ = false;
  std::set<std::string> commands_;
  std::set<std::string> writable_;
};

}  // namespace trvx
