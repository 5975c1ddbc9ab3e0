#include "platform/registry_store.h"

#include <cstdio>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/file_util.h"
#include "platform/journal.h"

namespace trvx::platform {

namespace {

constexpr const char* kFirstLine = "# Tarvex registry store";

// Lower-case partner of a code page 1250 byte, so "Ą" and "ą" name the same key.
unsigned char FoldByte(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c + 32);
  switch (c) {
    case 0x8A:
      return 0x9A;  // Š
    case 0x8C:
      return 0x9C;  // Ś
    case 0x8D:
      return 0x9D;  // Ť
    case 0x8E:
      return 0x9E;  // Ž
    case 0x8F:
      return 0x9F;  // Ź
    case 0xA3:
      return 0xB3;  // Ł
    case 0xA5:
      return 0xB9;  // Ą
    case 0xAA:
      return 0xBA;  // Ş
    case 0xAF:
      return 0xBF;  // Ż
    case 0xBC:
      return 0xBE;  // Ľ
    default:
      break;
  }
  // The remaining capitals sit 32 below their partners, 0xC0 to 0xE0 for instance. 0xD7 is the
  // multiplication sign, not a letter, and 0xDF lies outside the range because it is already a
  // small letter.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<unsigned char>(c + 32);
  return c;
}

bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldByte(static_cast<unsigned char>(a[i])) != FoldByte(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// "\A\\B\" -> "A\B"; empty when nothing is left.
std::string NormaliseKey(const std::string& key) {
  std::string out;
  size_t i = 0;
  // The bound is inclusive so that an empty key still passes once; find accepts a start equal to
  // the size. For "\A\\B\" the empty pieces have end == i and add nothing, leaving "A" and "B".
  while (i <= key.size()) {
    size_t end = key.find('\\', i);
    if (end == std::string::npos) end = key.size();
    if (end > i) {
      if (!out.empty()) out += '\\';
      out.append(key, i, end - i);
    }
    i = end + 1;
  }
  return out;
}

const char kHex[] = "0123456789ABCDEF";

// Works byte by byte, so "50%" becomes "50%25". A "]" in a key path stays bare, which is harmless
// because Parse strips only the outermost brackets.
std::string Escape(const std::string& s, bool quoted) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7F || c == '%' || (quoted && c == '"')) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unescape(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Two digits must follow the percent sign: "%41" gives "A", while "%4" at the end of the text
    // fails the whole string. On failure `out` may hold a partial result, so callers drop it.
    if (i + 2 >= s.size()) return false;
    int hi = HexDigit(s[i + 1]);
    int lo = HexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

bool ParseNumber(std::string_view s, uint32_t& out) {
  if (s.empty()) return false;
  int base = 10;
  // A bare "0x" is too short for this branch and is then refused as decimal, at the "x".
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  // Ten digits, even hexadecimal ones, stay below 2^40, so v cannot overflow 64 bits before the
  // range check below. Leading zeros count towards the ten.
  if (s.empty() || s.size() > 10) return false;
  uint64_t v = 0;
  for (char c : s) {
    int d = HexDigit(c);
    if (d < 0 || d >= base) return false;
    v = v * base + static_cast<uint64_t>(d);
  }
  if (v > 0xFFFFFFFFull) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One line of a key: a value, or a comment / damaged line kept as written.
struct Item {
  // Selects which members count: `name` and `value` when true, `raw` when false.
  bool isValue = false;
  std::string raw;
  std::string name;
  RegistryStore::Value value;
};

struct Section {
  Section() = default;
  explicit Section(std::string keyPath) : path(std::move(keyPath)) {}

  std::string path;  // normalised, spelling as first written
  std::vector<Item> items;
  // A key line that could not be read: it and the lines under it are kept as written, in
  // their place, and never taken for values of any key.
  bool damaged = false;
  std::string rawHeader;
};

struct Document {
  std::vector<std::string> preamble;  // lines before the first key
  std::vector<Section> sections;

  // Expects a normalised key. The pointer leads into `sections` and is good only until that vector
  // grows or shrinks.
  Section* Find(const std::string& key) {
    for (auto& s : sections) {
      if (!s.damaged && SameText(s.path, key)) return &s;
    }
    return nullptr;
  }
  const Section* Find(const std::string& key) const {
    // The cast is sound because the other overload changes nothing; the result is const again on
    // return.
    return const_cast<Document*>(this)->Find(key);
  }
  // Creates the key and every key above it, as the registry does.
  Section& Ensure(const std::string& key) {
    // For "A\B\C" this looks up or adds "A", then "A\B", then "A\B\C", so parents stand before
    // children added with them. The key must be normalised and not empty.
    size_t pos = 0;
    for (;;) {
      size_t end = key.find('\\', pos);
      std::string prefix = key.substr(0, end);
      if (!Find(prefix)) sections.push_back(Section(prefix));
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    // Searched again rather than remembered, since each push_back may move the sections.
    return *Find(key);
  }
};

bool ParseValueLine(std::string_view line, Item& item) {
  // "name"=text:"..."  or  "name"=dword:N
  if (line.empty() || line[0] != '"') return false;
  // The first quote after the opening one ends the name, because Escape writes a quote inside a
  // name as %22.
  size_t close = line.find('"', 1);
  if (close == std::string_view::npos) return false;
  std::string name;
  if (!Unescape(line.substr(1, close - 1), name)) return false;
  std::string_view rest = TrimBlanks(line.substr(close + 1));
  if (rest.empty() || rest[0] != '=') return false;
  rest = TrimBlanks(rest.substr(1));
  if (rest.starts_with("text:")) {
    std::string_view q = rest.substr(5);
    // Only the first and last quotes delimit the text, so a bare quote typed by hand inside it is
    // accepted, and becomes %22 at the next rewrite.
    if (q.size() < 2 || q.front() != '"' || q.back() != '"') return false;
    std::string text;
    if (!Unescape(q.substr(1, q.size() - 2), text)) return false;
    item.value = std::move(text);
  } else if (rest.starts_with("dword:")) {
    uint32_t n = 0;
    if (!ParseNumber(rest.substr(6), n)) return false;
    item.value = n;
  } else {
    return false;
  }
  item.isValue = true;
  item.name = std::move(name);
  return true;
}

// Shared by Parse and SetValue, which gives a repeated line in the file and a later write the same
// effect: the first item keeps its place and spelling and takes the new value. Raw lines are
// passed over.
void SetInSection(Section& s, const std::string& name, RegistryStore::Value value) {
  for (auto& it : s.items) {
    if (it.isValue && SameText(it.name, name)) {
      it.value = std::move(value);
      return;
    }
  }
  Item item;
  item.isValue = true;
  item.name = name;
  item.value = std::move(value);
  s.items.push_back(std::move(item));
}

// The value's name in a line that does not parse, when at least that part can be read.
std::optional<std::string> NameOfDamagedLine(std::string_view line) {
  if (line.empty() || line[0] != '"') return std::nullopt;
  const size_t close = line.find('"', 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::string name;
  if (!Unescape(line.substr(1, close - 1), name)) return std::nullopt;
  return name;
}

Document Parse(const std::string& text,
               std::vector<RegistryStore::UnreadableLine>* unreadable = nullptr) {
  Document doc;
  Section* current = nullptr;
  size_t pos = 0;
  size_t number = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto note = [&](std::string_view trimmedLine) {
      if (unreadable == nullptr) return;
      RegistryStore::UnreadableLine u;
      u.line = number;
      if (current != nullptr && !current->damaged) u.key = current->path;
      u.name = NameOfDamagedLine(trimmedLine);
      unreadable->push_back(std::move(u));
    };

    std::string_view trimmed = TrimBlanks(line);
    auto keepRaw = [&] {
      Item raw;
      raw.raw = line;
      if (current) {
        current->items.push_back(std::move(raw));
      } else {
        doc.preamble.push_back(line);
      }
    };
    if (trimmed.empty() || trimmed[0] == '#' || trimmed[0] == ';') {
      keepRaw();
      continue;
    }
    if (trimmed.front() == '[' && trimmed.back() == ']' && trimmed.size() >= 2) {
      std::string path;
      if (Unescape(trimmed.substr(1, trimmed.size() - 2), path)) {
        path = NormaliseKey(path);
        if (!path.empty()) {
          current = doc.Find(path);
          if (!current) {
            doc.sections.push_back(Section(path));
            current = &doc.sections.back();
          }
          continue;
        }
      }
      current = nullptr;
      note({});
      Section damaged;
      damaged.damaged = true;
      damaged.rawHeader = line;
      doc.sections.push_back(std::move(damaged));
      current = &doc.sections.back();
      continue;
    }
    Item item;
    if (current && !current->damaged && ParseValueLine(trimmed, item)) {
      SetInSection(*current, item.name, std::move(item.value));
      continue;
    }
    note(trimmed);
    keepRaw();
  }
  return doc;
}

std::string Serialise(const Document& doc) {
  std::string out;
  // Written only when nothing precedes the first key. The next Parse puts this line in the
  // preamble, so later rewrites do not add it twice.
  if (doc.preamble.empty()) {
    out += kFirstLine;
    out += '\n';
  }
  for (const auto& line : doc.preamble) {
    out += line;
    out += '\n';
  }
  for (const auto& s : doc.sections) {
    if (s.damaged) {
      out += s.rawHeader;
    } else {
      out += '[';
      out += Escape(s.path, false);
      out += ']';
    }
    out += '\n';
    for (const auto& it : s.items) {
      if (!it.isValue) {
        out += it.raw;
      } else {
        out += '"';
        out += Escape(it.name, true);
        out += "\"=";
        if (const auto* text = std::get_if<std::string>(&it.value)) {
          out += "text:\"";
          out += Escape(*text, true);
          out += '"';
        } else {
          out += "dword:";
          // A number read as 0x10 is therefore written back as 16.
          out += std::to_string(std::get<uint32_t>(it.value));
        }
      }
      out += '\n';
    }
  }
  return out;
}

// Reads the store; a missing file is an empty store. False when the file exists but cannot
// be read, so a writer never replaces content it could not see.
bool Load(const std::string& path, Document& doc) {
  std::string text;
  if (!ReadFile(path, text)) {
    // Must follow ReadFile directly, as any call in between could change errno.
    if (errno != ENOENT) return false;
    text.clear();
  }
  doc = Parse(text);
  return true;
}

bool MakeFolders(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return true;
  std::string folder = path.substr(0, slash);
  // Starting at 1 skips the root slash: for "/etc/tarvex/registry" this tries "/etc", then
  // "/etc/tarvex".
  for (size_t i = 1; i <= folder.size(); ++i) {
    if (i == folder.size() || folder[i] == '/') {
      std::string part = folder.substr(0, i);
      if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
  }
  // EEXIST is also reported when a plain file has that name, so the last step confirms a real
  // folder.
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What a change function tells Modify: Fail and None both leave the file untouched, but None still
// counts as success.
enum class Change { Fail, None, Changed };

// Read-modify-write under the store's lock file, so concurrent writers never lose updates.
template <typename Fn>
bool Modify(const std::string& path, Fn&& fn) {
  if (!MakeFolders(path)) return false;
  // The lock needs a file of its own: the rename gives the store a new inode, so a lock on the
  // store itself would stay with the replaced file.
  std::string lockPath = path + ".lock";
  int lock = OpenLockFile(lockPath);
  if (lock < 0) return false;
  while (::flock(lock, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(lock);
      return false;
    }
  }
  bool ok = false;
  Document doc;
  if (Load(path, doc)) {
    switch (fn(doc)) {
      case Change::Fail:
        ok = false;
        break;
      case Change::None:
        ok = true;
        break;
      case Change::Changed:
        ok = WriteFileAtomic(path, Serialise(doc), 0644);
        break;
    }
  }
  ::close(lock);  // releases the lock
  return ok;
}

std::optional<RegistryStore::Value> Lookup(const std::string& path, const std::string& key,
                                           const std::string& name) {
  std::string k = NormaliseKey(key);
  if (k.empty()) return std::nullopt;
  Document doc;
  if (!Load(path, doc)) return std::nullopt;
  const Section* s = doc.Find(k);
  if (!s) return std::nullopt;
  for (const auto& it : s->items) {
    if (it.isValue && SameText(it.name, name)) return it.value;
  }
  return std::nullopt;
}

bool SetValue(const std::string& path, const std::string& key, const std::string& name,
              RegistryStore::Value value, bool createKey) {
  std::string k = NormaliseKey(key);
  if (k.empty()) return false;
  return Modify(path, [&](Document& doc) {
    Section* s = doc.Find(k);
    if (!s) {
      if (!createKey) return Change::Fail;
      s = &doc.Ensure(k);
    }
    // Moving out of the capture is fine because Modify calls the function at most once.
    SetInSection(*s, name, std::move(value));
    return Change::Changed;
  });
}

}  // namespace

std::vector<RegistryStore::UnreadableLine> RegistryStore::UnreadableLines() const {
  std::vector<UnreadableLine> out;
  std::string text;
  if (ReadFile(path_, text)) Parse(text, &out);
  return out;
}

std::optional<RegistryStore::UnreadableLine> RegistryStore::UnreadableValue(
    const std::string& key, const std::string& name) const {
  const std::string k = NormaliseKey(key);
  std::optional<UnreadableLine> found;
  for (UnreadableLine& u : UnreadableLines()) {
    if (u.name && SameText(*u.name, name) && SameText(u.key, k)) found = std::move(u);
  }
  return found;
}

std::string RegistryStore::Describe(const UnreadableLine& u) const {
  std::string text = "registry store " + path_ + " line " + std::to_string(u.line) +
                     " cannot be read and is ignored";
  // The name came from a file anyone with root may have typed: shown with its escapes.
  if (u.name) text += " (value \"" + Escape(*u.name, true) + "\")";
  return text;
}

void ReportUnreadableLines(const RegistryStore& store, const char* program) {
  for (const RegistryStore::UnreadableLine& u : store.UnreadableLines()) {
    JournalF("%s: %s\n", program, store.Describe(u).c_str());
  }
}

RegistryStore::RegistryStore(std::string path)
    : path_(path.empty() ? DefaultPath() : std::move(path)) {}

std::string RegistryStore::DefaultPath() {
  const char* env = std::getenv("TRVX_REGISTRY");
  if (env && *env) return env;
  return "/etc/tarvex/registry";
}

std::optional<std::string> RegistryStore::GetString(const std::string& key,
                                                    const std::string& name) const {
  auto v = Lookup(path_, key, name);
  if (!v) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&*v)) return *text;
  return std::nullopt;
}

std::optional<uint32_t> RegistryStore::GetNumber(const std::string& key,
                                                 const std::string& name) const {
  auto v = Lookup(path_, key, name);
  if (!v) return std::nullopt;
  if (const auto* n = std::get_if<uint32_t>(&*v)) return *n;
  return std::nullopt;
}

bool RegistryStore::SetString(const std::string& key, const std::string& name,
                              const std::string& value, bool createKey) {
  return SetValue(path_, key, name, value, createKey);
}

bool RegistryStore::SetNumber(const std::string& key, const std::string& name, uint32_t value,
                              bool createKey) {
  return SetValue(path_, key, name, value, createKey);
}

bool RegistryStore::DeleteValue(const std::string& key, const std::string& name) {
  std::string k = NormaliseKey(key);
  if (k.empty()) return false;
  return Modify(path_, [&](Document& doc) {
    Section* s = doc.Find(k);
    if (!s) return Change::Fail;
    for (auto it = s->items.begin(); it != s->items.end(); ++it) {
      if (it->isValue && SameText(it->name, name)) {
        // Erasing invalidates the iterator, so the function returns at once.
        s->items.erase(it);
        return Change::Changed;
      }
    }
    return Change::Fail;
  });
}

bool RegistryStore::CreateKey(const std::string& key) {
  std::string k = NormaliseKey(key);
  if (k.empty()) return false;
  return Modify(path_, [&](Document& doc) {
    // Ensure can only add sections, so an equal count means the key and its parents were all there
    // and no rewrite is needed.
    size_t before = doc.sections.size();
    doc.Ensure(k);
    return doc.sections.size() == before ? Change::None : Change::Changed;
  });
}

bool RegistryStore::DeleteKey(const std::string& key) {
  std::string k = NormaliseKey(key);
  if (k.empty()) return false;
  return Modify(path_, [&](Document& doc) {
    for (auto it = doc.sections.begin(); it != doc.sections.end(); ++it) {
      if (!it->damaged && SameText(it->path, k)) {
        // The comments and unreadable lines kept among the section's items go with it.
        doc.sections.erase(it);
        return Change::Changed;
      }
    }
    return Change::Fail;
  });
}

bool RegistryStore::KeyExists(const std::string& key) const {
  std::string k = NormaliseKey(key);
  if (k.empty()) return false;
  Document doc;
  // A store that cannot be read gives false, just like a missing key.
  return Load(path_, doc) && doc.Find(k) != nullptr;
}

std::vector<RegistryStore::Entry> RegistryStore::Values(const std::string& key) const {
  std::vector<Entry> out;
  std::string k = NormaliseKey(key);
  if (k.empty()) return out;
  Document doc;
  if (!Load(path_, doc)) return out;
  if (const Section* s = doc.Find(k)) {
    for (const auto& it : s->items) {
      if (it.isValue) out.push_back(Entry{it.name, it.value});
    }
  }
  return out;
}

}  // namespace trvx::platform
