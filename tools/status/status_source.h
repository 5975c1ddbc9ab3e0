#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/status/status_report.h"

namespace trvx::status {

// The system client's snapshot socket.
inline constexpr const char* kSystemSnapshotSocket = "/run/tarvex/trvxc.sock";
// A snapshot larger than this is no snapshot: a socket that streams without end must not
// eat the machine's memory.
inline constexpr size_t kMaxSnapshotSize = 1024 * 1024;

// Where to look for a running client, in order: `override` ($TRVX_STATUS_SOCKET) alone when
// set; else the system client's socket, then (for a user other than root) `ownPath`, the
// socket a client of that user's own would serve.
std::vector<std::string> SnapshotCandidates(uid_t euid, const char* override,
                                            const std::string& ownPath);
// Whether the process at the other end of the connected Unix socket `fd` runs as root or
// as `self`; false with the reason in `why`.
bool TrustedPeer(int fd, uid_t self, std::string& why);

// Reads the snapshot a running client serves on `path`. False with `error` when nothing
// answers there, when the server is neither root nor this user, or when the document
// exceeds kMaxSnapshotSize. `denied` (when given) tells a socket that exists but refuses
// this user (a non-member of group tarvex) from one nobody serves.
bool ReadSnapshot(const std::string& path, QByteArray& out, std::string& error,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(3000),
                  bool* denied = nullptr);
// The entries of a snapshot document; false with `error` for a document of another form.
bool ParseSnapshot(const QByteArray& json, std::vector<UpsReport>& out, std::string& error);
// The entries that `host` names (by configured address, case-blind, or resolved address).
std::vector<UpsReport> SelectHost(const std::vector<UpsReport>& all, const std::string& host);

struct QueryOptions {
  uint16_t serverPort = 8881;
  // The server answers only requests sent from the client port, and replies there.
  uint16_t sourcePort = 8882;
  // Each request is sent up to three times, waiting this long for the answer each time.
  std::chrono::milliseconds wait{1000};
};

enum class QueryResult {
  kOk,
  kNoAnswer,    // nothing came back: host down, no server, or a server without its UPS
  kCannotBind,  // the source port is taken (normally by a running TrvxC)
  kCannotResolve,
};

// Asks the UPS server on `host` for info, identity and status, as the client does, and
// fills `out`. Replies are taken only from the resolved address and the server port, as
// valid frames of the expected type and length.
QueryResult QueryServer(const std::string& host, const QueryOptions& options, UpsReport& out,
                        std::string& error);

}  // namespace trvx::status
