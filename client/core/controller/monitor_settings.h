#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QHostAddress>

#include "client/core/session_protocol.h"
#include "client/core/session_rights.h"
#include "common/datagram_frame.h"
#include "common/shared_memory.h"

namespace trvx {

// Where and how the controller runs; production uses the defaults, tests pass a temporary
// folder, ephemeral ports and their own shared-memory name.
struct MonitorSettings {
  // Folder of "TrvxC.cfg", "TrvxC.dat" and "TrvxC.log".
  std::string folder = ".";
  // Make "sUpsClientPath" of the registry the current folder first.
  bool changeDirectory = true;
  uint16_t clientPort = kClientPort;
  // A socket of clientPort the service manager passed (socket activation), taken over in
  // place of binding one; -1: none.
  int passedSocket = -1;
  QHostAddress bindAddress = QHostAddress(QHostAddress::AnyIPv4);
  std::string sharedMemoryName = DefaultSharedMemoryName();
  std::chrono::milliseconds bindPause{400};
  // Period of the monitor timer; with `timer` false no timer runs and the caller drives
  // the passes (tests, benchmarks).
  std::chrono::milliseconds tick{1000};
  bool timer = true;
  // The addresses of this computer's network interfaces; unset: read from the system.
  std::optional<std::vector<std::string>> localAddresses;
  // The same, read afresh at every refresh (an address added while the client runs); it
  // takes the place of `localAddresses` when set.
  std::function<std::vector<std::string>()> localAddressSource;
  // Looks up this computer's host name (dotted IPv4 results); unset: the system resolver on
  // a thread of its own. Either way the result comes after the start, never holding it up.
  std::function<std::vector<std::string>(const std::string& name)> lookupHostName;
  // Starts the lookup of a UPS server's host name and returns its id; the result must
  // reach OnLookupDone under that id (QHostInfo::lookupId). Unset: the system resolver,
  // asynchronously.
  std::function<int(const std::string& name)> startLookup;
  // Every 127.x.x.x address is this computer. Tests that stand a "remote" server on
  // 127.0.0.2 turn it off.
  bool loopbackIsLocal = true;
  uint16_t mailPort = 25;
  // Where the read-only snapshot for trvx-status is served; empty: nowhere.
  std::string statusSocket;
  // Where windows and trvx-config attach to watch and change the running client; empty:
  // nowhere.
  std::string sessionSocket;
  // The group that may read the events log; unset: "tarvex" when that group exists.
  std::function<std::optional<gid_t>()> logGroup;
  // Who a session's peer is; unset: root, this process's user and group "tarvex" members.
  std::function<session::Role(PeerCredentials&)> classifyPeer;
  // How long the start-up waits for a trvx-config that is editing the file when no client
  // ran; after that the client protects the computer with what it reads.
  std::chrono::milliseconds configLockWait{30'000};
  // Where the entries' spells on battery are kept for a client started again; empty: beside
  // the status socket ("trvxc.spell" in the runtime folder), nowhere when there is none.
  std::string spellFile;
  // This start of the computer; unset: the kernel's boot id.
  std::function<std::optional<std::string>()> bootId;
};

}  // namespace trvx
