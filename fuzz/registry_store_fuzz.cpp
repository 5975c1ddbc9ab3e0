// Feeds arbitrary bytes to the registry store as its file, then checks that a write to
// another key leaves every value that was readable exactly as it was.
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/registry_store.h"

using trvx::platform::RegistryStore;

namespace {

const std::string& StorePath() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/trvx-fuzz-registry-XXXXXX";
    char* dir = ::mkdtemp(tmpl);
    if (!dir) std::abort();
    return std::string(dir) + "/registry";
  }();
  return path;
}

bool Same(const std::vector<RegistryStore::Entry>& a, const std::vector<RegistryStore::Entry>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].value != b[i].value) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = StorePath();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);

  RegistryStore store(path);
  const char* keys[] = {"A", "a\\b", trvx::platform::kProductKey};
  std::vector<RegistryStore::Entry> before[3];
  for (int i = 0; i < 3; ++i) before[i] = store.Values(keys[i]);
  (void)store.GetString("A", "x");
  (void)store.GetNumber("A", "x");

  if (!store.SetNumber("Fuzz\\Other", "n", 7)) std::abort();
  if (store.GetNumber("Fuzz\\Other", "n") != 7u) std::abort();
  for (int i = 0; i < 3; ++i) {
    if (!Same(before[i], store.Values(keys[i]))) std::abort();
  }
  // A new value in a key that already has lines must land in that key and disturb nothing.
  if (!store.SetNumber("A", "\x01new", 9) || store.GetNumber("A", "\x01new") != 9u) std::abort();
  for (int i = 1; i < 3; ++i) {
    if (!Same(before[i], store.Values(keys[i]))) std::abort();
  }
  if (!store.DeleteValue("A", "\x01new") || !Same(before[0], store.Values("A"))) std::abort();
  // Rewriting a value that was read must give it back unchanged.
  if (!before[0].empty()) {
    const auto& e = before[0].front();
    bool ok = std::holds_alternative<std::string>(e.value)
                  ? store.SetString("A", e.name, std::get<std::string>(e.value))
                  : store.SetNumber("A", e.name, std::get<uint32_t>(e.value));
    if (!ok || !Same(before[0], store.Values("A"))) std::abort();
  }
  return 0;
}
