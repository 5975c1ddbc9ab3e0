/*
 * Turns key files into lists of keys and back. Both loaders read the whole owner-only file, walk
 * its lines and hand each key to ParseKeyLine; both savers write through KeyLine, so a client line
 * is an address followed by a server line. Nothing is cached between calls. Comments and lines
 * that don't parse are not part of the loaded list, so saving that list again drops them.
 */
#include "common/datagram_keys.h"

#include <sodium.h>
#include <strings.h>

#include <sstream>

#include "platform/private_file.h"

namespace trvx {

namespace {

constexpr size_t kMaxFileSize = 256 * 1024;
constexpr size_t kMaxNote = 200;

// The words of a line, blanks between them; the note is the rest of the line.
struct Words {
  std::vector<std::string> head;
  std::string rest;
};

// With count 2, "k1 AAAA  ups room " gives head {k1, AAAA} and rest "ups room"; blanks inside the
// rest stay. A line with fewer words returns early with a short head and an empty rest, so callers
// must test head.size() first.
Words Split(std::string_view line, size_t count) {
  Words w;
  size_t pos = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (w.head.size() < count) {
    while (pos < line.size() && blank(line[pos])) ++pos;
    if (pos >= line.size()) return w;
    size_t end = pos;
    while (end < line.size() && !blank(line[end])) ++end;
    w.head.emplace_back(line.substr(pos, end - pos));
    pos = end;
  }
  while (pos < line.size() && blank(line[pos])) ++pos;
  w.rest = std::string(line.substr(pos));
  while (!w.rest.empty() && blank(w.rest.back())) w.rest.pop_back();
  return w;
}

// A note is shown to people; only printable single-line text is kept.
std::string CleanNote(std::string note) {
  // The limit counts bytes, not characters.
  if (note.size() > kMaxNote) note.resize(kMaxNote);
  for (char& c : note) {
    const unsigned char u = static_cast<unsigned char>(c);
    // A line break inside a note would split the key's line in two when saved, so control bytes
    // become blanks. Bytes from 0x80 up stay, which lets UTF-8 text through.
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  return note;
}

template <class Take>
bool ForEachLine(const std::string& data, Take take) {
  size_t pos = 0;
  while (pos < data.size()) {
    size_t end = data.find('\n', pos);
    // A last line without a newline still counts; pos then moves past the end and stops the loop.
    if (end == std::string::npos) end = data.size();
    std::string_view line(data.data() + pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#') continue;
    // The view points into data, so take must copy whatever it keeps.
    take(line);
  }
  return true;
}

std::string Base64(const DatagramKeyBytes& key) {
  // The length macro counts the terminating NUL: 32 key bytes need 44 characters plus one.
  char text[sodium_base64_ENCODED_LEN(kDatagramKeySize, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(text, sizeof text, key.data(), key.size(), sodium_base64_VARIANT_ORIGINAL);
  return text;
}

}  // namespace

std::optional<DatagramKey> ParseKeyLine(std::string_view line) {
  Words w = Split(line, 2);
  if (w.head.size() != 2 || !ValidKeyId(w.head[0])) return std::nullopt;
  DatagramKey k;
  k.id = w.head[0];
  size_t length = 0;
  const std::string& text = w.head[1];
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure. With no ignored characters and no end pointer, the decoder refuses text with anything
  // after the base64. A key that is too short still decodes without error, hence the separate
  // length test.
  if (sodium_init() < 0 ||
      sodium_base642bin(k.key.data(), k.key.size(), text.data(), text.size(), nullptr, &length,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length != kDatagramKeySize) {
    return std::nullopt;
  }
  k.note = CleanNote(w.rest);
  return k;
}

std::string KeyLine(const DatagramKey& key) {
  std::string line = key.id + " " + Base64(key.key);
  // Cleaned here as well, since a key need not have come from ParseKeyLine.
  if (!key.note.empty()) line += " " + CleanNote(key.note);
  return line;
}

std::string ServerKeysPathFor(const std::string& registryPath) {
  return platform::PathBesideRegistry(registryPath, "datagram-keys");
}

std::optional<std::vector<DatagramKey>> LoadServerKeys(const std::string& path, std::string* why) {
  std::optional<std::string> file = platform::ReadOwnerOnlyFile(path, kMaxFileSize, why);
  if (!file) return std::nullopt;
  // A file without a usable line yields an empty list, which callers can tell from nullopt, the
  // result of a failed read.
  std::vector<DatagramKey> keys;
  ForEachLine(*file, [&](std::string_view line) {
    if (auto k = ParseKeyLine(line)) keys.push_back(std::move(*k));
  });
  return keys;
}

bool SaveServerKeys(const std::string& path, const std::vector<DatagramKey>& keys) {
  std::string out =
      "# Tarvex datagram keys (trvx-config server key). Keep this file mode 0600.\n"
      "#   ID BASE64-KEY [NOTE]\n";
  for (const DatagramKey& k : keys) out += KeyLine(k) + "\n";
  return platform::WriteOwnerOnlyFile(path, out);
}

std::string ClientKeysPathIn(const std::string& folder) {
  return (folder.empty() ? std::string(".") : folder) + "/" + kClientKeysFile;
}

std::optional<std::vector<EntryKey>> LoadClientKeys(const std::string& path, std::string* why) {
  std::optional<std::string> file = platform::ReadOwnerOnlyFile(path, kMaxFileSize, why);
  if (!file) return std::nullopt;
  std::vector<EntryKey> keys;
  ForEachLine(*file, [&](std::string_view line) {
    // Only the address is split off; the rest keeps the server's form for ParseKeyLine. An address
    // alone leaves an empty rest, which is refused there.
    Words w = Split(line, 1);
    if (w.head.size() != 1) return;
    if (auto k = ParseKeyLine(w.rest)) keys.push_back({w.head[0], std::move(*k)});
  });
  return keys;
}

bool SaveClientKeys(const std::string& path, const std::vector<EntryKey>& keys) {
  std::string out =
      "# Tarvex keys of signed datagrams, by UPS entry (trvx-config client ups key).\n"
      "# Keep this file mode 0600.\n"
      "#   ADDRESS ID BASE64-KEY [NOTE]\n";
  for (const EntryKey& k : keys) out += k.address + " " + KeyLine(k.key) + "\n";
  return platform::WriteOwnerOnlyFile(path, out);
}

bool SameEntryAddress(std::string_view a, std::string_view b) {
  // Views need no terminator, so equal sizes are checked first to bound the comparison; this also
  // keeps "ups1" from matching "ups10".
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The first match wins when an address occurs twice. The result points into keys and is valid only
// until that vector changes or goes away.
const EntryKey* FindEntryKey(const std::vector<EntryKey>& keys, std::string_view address) {
  for (const EntryKey& k : keys) {
    if (SameEntryAddress(k.address, address)) return &k;
  }
  return nullptr;
}

}  // namespace trvx
