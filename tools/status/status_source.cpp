/*
 * Obtains UPS reports in two ways: from a client running on this machine, over a Unix socket, or
 * straight from a UPS server, over UDP. For the first, SnapshotCandidates gives the sockets to
 * try, ReadSnapshot fetches the document from one after checking who serves it, ParseSnapshot
 * turns it into reports and SelectHost picks those of one host. For the second, QueryServer
 * resolves the host, takes the client's port and sends three requests in turn through Ask.
 * Failures come back as a result and an error text, and both ways fill the same UpsReport.
 */
#include "tools/status/status_source.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QUdpSocket>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <string_view>

#include "common/codepage.h"
#include "common/datagram_frame.h"
#include "common/datagram_messages.h"
#include "common/group_hint.h"
#include "common/readings.h"
#include "common/ups_status_record.h"

namespace trvx::status {

namespace {

constexpr int kSnapshotFormat = 1;
constexpr int kSendAttempts = 3;

std::string Lower(std::string s) {
  // The parameter is unsigned char because std::tolower is undefined for negative values, which
  // bytes of UTF-8 letters would be where char is signed.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

int Int(const QJsonObject& o, const char* key, int fallback) {
  const QJsonValue v = o.value(key);
  // toInt gives the fallback also for a fraction or a number too large for int, so 1.5 is not
  // rounded.
  return v.isDouble() ? v.toInt(fallback) : fallback;
}

int64_t Int64(const QJsonObject& o, const char* key, int64_t fallback) {
  const QJsonValue v = o.value(key);
  // A fraction is cut off here, 90.7 giving 90, whereas Int would take the fallback.
  return v.isDouble() ? static_cast<int64_t>(v.toDouble()) : fallback;
}

// A reading the client wrote: a whole number its field holds, else `fallback`.
template <class T>
T ReadingOf(const QJsonObject& o, std::string_view key, T fallback) {
  // The length is passed along because a string_view need not end in a NUL.
  const QJsonValue v = o.value(QLatin1String(key.data(), static_cast<qsizetype>(key.size())));
  if (!v.isDouble()) return fallback;
  const double d = v.toDouble();
  // The tests stand before the cast because converting a double that the type cannot hold is
  // undefined. So 230.5, or 3000000000 for a 32-bit field, yields the fallback.
  if (d != std::trunc(d) || d < std::numeric_limits<T>::min() ||
      d > std::numeric_limits<T>::max()) {
    return fallback;
  }
  return static_cast<T>(d);
}

std::string Str(const QJsonObject& o, const char* key, const std::string& fallback = {}) {
  const QJsonValue v = o.value(key);
  // An empty string in the document is kept; the fallback is for a missing key or a value of
  // another type.
  return v.isString() ? v.toString().toStdString() : fallback;
}

// The text of a reply field up to its first NUL, for the terminal.
std::string Text(const char* field, size_t size) { return Cp1250ToUtf8(FieldText(field, size)); }

}  // namespace

std::vector<std::string> SnapshotCandidates(uid_t euid, const char* override,
                                            const std::string& ownPath) {
  // An override that is set but empty counts as not set.
  if (override != nullptr && *override != '\0') return {override};
  // The protecting client is root's service: its socket comes first, so that a socket
  // another user planted in a per-user place (an account without a runtime folder falls
  // back to /tmp) is never asked while the real one answers.
  std::vector<std::string> out{kSystemSnapshotSocket};
  // Root gets the system socket alone, and an own path equal to it is not listed a second time.
  if (euid != 0 && ownPath != kSystemSnapshotSocket) out.push_back(ownPath);
  return out;
}

bool TrustedPeer(int fd, uid_t self, std::string& why) {
  struct ucred cred {};
  // The length is checked after the call as well, so that a shorter answer is not read as a full
  // set of credentials with zeros, because uid 0 would mean root.
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    why = "its server cannot be identified";
    return false;
  }
  if (cred.uid != 0 && cred.uid != self) {
    why = "it is served by uid " + std::to_string(cred.uid) + ", neither root nor this user";
    return false;
  }
  return true;
}

bool ReadSnapshot(const std::string& path, QByteArray& out, std::string& error,
                  std::chrono::milliseconds timeout, bool* denied) {
  // Cleared first, so that of all failures only a refused connection leaves it true.
  if (denied != nullptr) *denied = false;
  QLocalSocket socket;
  socket.connectToServer(QString::fromStdString(path), QIODevice::ReadOnly);
  const int ms = static_cast<int>(timeout.count());
  // The connection has the full timeout, and reading starts a new one below, so with the default
  // of 3 seconds a call can take about 6.
  if (!socket.waitForConnected(ms)) {
    if (denied != nullptr) *denied = socket.error() == QLocalSocket::SocketAccessError;
    if (socket.error() == QLocalSocket::SocketAccessError) {
      error = path + " refuses this user: " + kNotMemberHint;
    } else {
      error = "no client answers on " + path + ": " + socket.errorString().toStdString();
    }
    return false;
  }
  // Anybody may create a socket where a user's own one would be: only a client running as
  // root or as the caller is believed.
  std::string why;
  // This must come before the first read, so that nothing from an unknown server reaches `out`.
  if (!TrustedPeer(static_cast<int>(socket.socketDescriptor()), ::geteuid(), why)) {
    error = "the socket " + path + " is not trusted: " + why;
    return false;
  }
  QDeadlineTimer deadline(timeout);
  out.clear();
  // The client writes the whole document and closes.
  while (socket.state() == QLocalSocket::ConnectedState || socket.bytesAvailable() > 0) {
    if (socket.bytesAvailable() > 0) {
      // One byte more than the limit is asked for, which tells a document of exactly 1048576 bytes
      // from a longer one while `out` cannot grow past 1048577.
      out += socket.read(static_cast<qint64>(kMaxSnapshotSize) + 1 - out.size());
      if (static_cast<size_t>(out.size()) > kMaxSnapshotSize) {
        error = "the client on " + path + " sent more than " + std::to_string(kMaxSnapshotSize) +
                " bytes";
        out.clear();
        return false;
      }
      continue;
    }
    // Reached when no bytes are waiting, so data already here is taken even after the deadline. On
    // this failure `out` may hold part of a document; it is to be used only after true.
    if (deadline.hasExpired()) {
      error = "the client on " + path + " did not finish its answer";
      return false;
    }
    // At least 1 ms is waited, so a remainder of 0 does not turn the loop into a busy spin. The
    // result is not needed, since the loop looks at the socket again.
    socket.waitForReadyRead(static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1)));
  }
  if (out.isEmpty()) {
    error = "the client on " + path + " sent nothing";
    return false;
  }
  return true;
}

bool ParseSnapshot(const QByteArray& json, std::vector<UpsReport>& out, std::string& error) {
  QJsonParseError perr{};
  const QJsonDocument doc = QJsonDocument::fromJson(json, &perr);
  // Text that is no JSON gives a document that is not an object, so this one test covers broken
  // text, another format number and a missing list. It stands before the clear, so a refused
  // document leaves `out` as it was.
  if (!doc.isObject() || doc.object().value("format").toInt() != kSnapshotFormat ||
      !doc.object().value("ups").isArray()) {
    error = "the client's snapshot has an unknown form";
    return false;
  }
  out.clear();
  for (const QJsonValue& v : doc.object().value("ups").toArray()) {
    const QJsonObject o = v.toObject();
    UpsReport u;
    u.fromClient = true;
    u.address = Str(o, "address");
    u.ipAddress = Str(o, "ipAddress");
    u.local = o.value("local").toBool();
    u.location = Str(o, "location");
    u.manufacturer = Str(o, "manufacturer", " ");
    u.model = Str(o, "model", " ");
    u.version = Str(o, "version", " ");
    u.state = Int(o, "state", 9);
    // Each field brings its JSON key and a pointer to its member, so a reading added to that list
    // is picked up here unchanged. The value the member holds now, its default, is the fallback
    // for a missing or unfit one.
    ForEachReading(
        [&](const auto& f) { u.readings.*f.member = ReadingOf(o, f.name, u.readings.*f.member); });
    u.nShutdownLeft = Int64(o, "nShutdownLeft", -3);
    u.noCommCause = Str(o, "noCommCause");
    out.push_back(std::move(u));
  }
  return true;
}

std::vector<UpsReport> SelectHost(const std::vector<UpsReport>& all, const std::string& host) {
  std::vector<UpsReport> out;
  const std::string want = Lower(host);
  for (const UpsReport& u : all) {
    // The resolved address is compared only when there is one; otherwise an empty `host` would
    // match every unresolved entry. More than one entry can match.
    if (Lower(u.address) == want || (!u.ipAddress.empty() && u.ipAddress == host)) {
      out.push_back(u);
    }
  }
  return out;
}

namespace {

// One request and its reply, sent again while nothing valid comes back.
bool Ask(QUdpSocket& socket, const QHostAddress& server, const QueryOptions& o, uint8_t type,
         std::vector<uint8_t>& reply) {
  const std::vector<uint8_t> frame = BuildFrame(type, nullptr, 0);
  const uint8_t want = static_cast<uint8_t>(type | MSG_REPLY);
  const size_t length = ExpectedReplyLength(want);
  for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
    socket.writeDatagram(reinterpret_cast<const char*>(frame.data()),
                         static_cast<qint64>(frame.size()), server, o.serverPort);
    // Each attempt gets its own full wait: with the default of 1 second, a request without an
    // answer fails after about 3. A late reply to an earlier attempt is accepted too, as replies
    // are told apart by type and not by attempt.
    QDeadlineTimer deadline(o.wait);
    while (!deadline.hasExpired()) {
      if (!socket.hasPendingDatagrams() && !socket.waitForReadyRead(static_cast<int>(
                                               std::max<qint64>(deadline.remainingTime(), 1)))) {
        continue;
      }
      // Everything waiting is looked at, and what does not fit is dropped without using up the
      // attempt. A stray datagram thus cannot hide the reply behind it.
      while (socket.hasPendingDatagrams()) {
        std::vector<uint8_t> buf(kReceiveBufferSize);
        QHostAddress from;
        quint16 port = 0;
        const qint64 n = socket.readDatagram(reinterpret_cast<char*>(buf.data()),
                                             static_cast<qint64>(buf.size()), &from, &port);
        if (n <= 0) continue;
        buf.resize(static_cast<size_t>(n));
        bool same = false;
        const quint32 v4 = from.toIPv4Address(&same);
        if (!same || v4 != server.toIPv4Address() || port != o.serverPort) continue;
        // The exact length is required here because the payload parsers in QueryServer get a bare
        // pointer and cannot check it themselves.
        if (!CheckFrame(buf.data(), buf.size()) || buf[0] != want || buf.size() != length) {
          continue;
        }
        reply = std::move(buf);
        return true;
      }
    }
  }
  return false;
}

}  // namespace

QueryResult QueryServer(const std::string& host, const QueryOptions& o, UpsReport& out,
                        std::string& error) {
  out = UpsReport{};
  out.address = host;
  QHostAddress server;
  in_addr dotted{};
  if (::inet_aton(host.c_str(), &dotted) != 0) {
    // inet_aton gives the address in network byte order, while QHostAddress takes a number in host
    // order, hence ntohl.
    server = QHostAddress(ntohl(dotted.s_addr));
  } else {
    const QHostInfo info = QHostInfo::fromName(QString::fromStdString(host));
    // The first IPv4 address is used; a name that has IPv6 addresses alone counts as not resolved.
    for (const QHostAddress& a : info.addresses()) {
      if (a.protocol() == QAbstractSocket::IPv4Protocol) {
        server = a;
        break;
      }
    }
    if (server.isNull()) {
      error = "cannot resolve " + host + " to an IPv4 address";
      return QueryResult::kCannotResolve;
    }
  }
  // Set before any request, so the caller has the address even when the server stays silent.
  // Failures to resolve or to bind leave the state at 9, unlike a missing answer, which sets 8.
  out.ipAddress = server.toString().toStdString();

  QUdpSocket socket;
  // Never shared: a client starting meanwhile must find the port held, not share it and
  // lose the replies meant for it to us (or take ours).
  if (!socket.bind(QHostAddress(QHostAddress::AnyIPv4), o.sourcePort,
                   QAbstractSocket::DontShareAddress)) {
    error = "cannot send from UDP port " + std::to_string(o.sourcePort) + " (" +
            socket.errorString().toStdString() +
            "); the server answers only that port, which a running TrvxC holds: ask the "
            "client (trvx-status without a host, or a host it watches) or stop it";
    return QueryResult::kCannotBind;
  }
  std::vector<uint8_t> reply;
  if (!Ask(socket, server, o, MSG_GET_INFO, reply)) {
    error = "no answer from the UPS server on " + host + " (" + out.ipAddress + ", UDP port " +
            std::to_string(o.serverPort) +
            "): it is not running, cannot be reached, or has lost its UPS";
    out.state = 8;
    return QueryResult::kNoAnswer;
  }
  const InfoReply info = ParseInfoPayload(FramePayload(reply.data()));
  out.location = Text(info.szLocation, sizeof info.szLocation);

  // Used once the first reply has come: the location is already filled and stays in `out`, while
  // the state becomes 8.
  auto noAnswer = [&](const char* what) {
    error = std::string("the UPS server on ") + host + " stopped answering (" + what + ")";
    out.state = 8;
    return QueryResult::kNoAnswer;
  };
  if (!Ask(socket, server, o, MSG_GET_IDENT, reply)) return noAnswer("identity");
  UPSStatusRecord rec;
  ParseIdentPayload(FramePayload(reply.data()), rec);
  // "unavailable" means that the server answered without this text, as opposed to the blank
  // default, which means that nothing was received.
  out.manufacturer =
      rec.bHasManufacturer ? Text(rec.szManufacturer, sizeof rec.szManufacturer) : "unavailable";
  out.model = rec.bHasModel ? Text(rec.szModel, sizeof rec.szModel) : "unavailable";
  out.version = rec.bHasVersion ? Text(rec.szVersion, sizeof rec.szVersion) : "unavailable";

  if (!Ask(socket, server, o, MSG_GET_STATUS, reply)) return noAnswer("status");
  out.readings = ParseStatusReadings(FramePayload(reply.data()));
  out.state = StateFromReadings(out);
  // The result is still kOk, because the server did answer; a caller has to look at the state to
  // learn that the UPS is gone.
  if (out.state == 8) {
    // The server has lost its UPS: what it still sends means nothing.
    const UpsReport keep = out;
    // A fresh report puts the readings and the identity back to their defaults, so that no stale
    // value is shown beside "No communication". The copy is needed to carry over the three texts
    // that still hold.
    out = UpsReport{};
    out.address = keep.address;
    out.ipAddress = keep.ipAddress;
    out.location = keep.location;
    out.state = 8;
  }
  return QueryResult::kOk;
}

}  // namespace trvx::status
