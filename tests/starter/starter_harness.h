/*
 * Surrounds a real Launcher with things a test can set and inspect. The constructor builds the
 * folder and registry first, then the hooks, and last the launcher that receives them all. While
 * the code under test runs, the hooks and the UI read their answers from public members and append
 * what they were asked to do to lists, so a test sets the members before a call and reads the
 * lists after it.
 */
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/in_memory_service_manager.h"
#include "platform/platform_identity.h"
#include "platform/registry_store.h"
#include "starter/core/launcher.h"

namespace trvx::starter::testing {

// What the UI was asked to show.
class RecordingUi : public StarterUi {
 public:
  bool answer = true;
  std::vector<std::string> questions;
  std::vector<std::string> errors;
  std::vector<std::string> usages;

  bool AskYesNo(const std::string& caption, const std::string& question,
                const std::string&) override {
    // Caption and text are stored as one string, so a single comparison covers both.
    questions.push_back(caption + "|" + question);
    return answer;
  }
  void ShowError(const std::string& caption, const std::string& text) override {
    errors.push_back(caption + "|" + text);
  }
  void ShowUsage(const std::string& text) override { usages.push_back(text); }
};

struct StartedProgram {
  std::string program;
  std::vector<std::string> args;
  std::string workDir;
  bool operator==(const StartedProgram&) const = default;
};

// A temporary installation folder, a temporary registry store, the in-memory service manager
// and hooks that record pauses and program starts instead of doing them. The current folder
// and the platform identity are put back afterwards.
class StarterHarness {
 public:
  // The hooks capture this, so the harness must stay at its address. Its unique_ptr members
  // already rule out copying.
  explicit StarterHarness(StarterProfile profile) {
    char tmpl[] = "/tmp/trvx-starter-XXXXXX";
    root = mkdtemp(tmpl);
    folder = root + "/app/";
    std::filesystem::create_directories(folder);
    registryPath = root + "/registry";
    registry = std::make_unique<platform::RegistryStore>(registryPath);
    registry->CreateKey(platform::kProductKey);
    // The name is copied now because the profile is moved into the launcher further down.
    pathValue = profile.pathValue;
    registry->SetString(platform::kProductKey, pathValue, folder);
    oldCwd = std::filesystem::current_path();
    LauncherHooks hooks;
    hooks.sleep = [this](std::chrono::milliseconds ms) { sleeps.push_back(ms); };
    hooks.startProcess = [this](const std::string& program, const std::vector<std::string>& args,
                                const std::string& dir) {
      attemptedStarts++;
      // Setting failStarts to 2 makes the next two starts fail and the third succeed. Failed tries
      // count in attemptedStarts but are not entered in started.
      if (failStarts > 0) {
        --failStarts;
        return false;
      }
      started.push_back({program, args, dir});
      return true;
    };
    hooks.isAdministrator = [this] { return admin; };
    hooks.isRoot = [this] { return rootUser; };
    launcher = std::make_unique<Launcher>(std::move(profile), *registry, services, ui, hooks);
  }
  ~StarterHarness() {
    std::error_code ec;
    // The process leaves the temporary folder before it is deleted. The error_code forms keep a
    // failure here from throwing out of the destructor.
    std::filesystem::current_path(oldCwd, ec);
    platform::ResetPlatformForTesting();
    std::filesystem::remove_all(root, ec);
  }

  // Sets the platform numbers that lead to the wanted class. Any argument other than 1 to 3 gives
  // a platform the starter does not know, which the tests use as class 0.
  static void SetClass(int platformClass) {
    switch (platformClass) {
      case 1:
        platform::SetPlatformForTesting({1, 4, 10});
        break;
      case 2:
        platform::SetPlatformForTesting({2, 5, 0});
        break;
      case 3:
        platform::SetPlatformForTesting({2, 6, 1});
        break;
      default:
        platform::SetPlatformForTesting({2, 3, 51});
        break;
    }
  }

  std::optional<uint32_t> Number(const std::string& name) const {
    return registry->GetNumber(platform::kProductKey, name);
  }
  // The pauses of one length.
  int Pauses(std::chrono::milliseconds ms) const {
    int n = 0;
    // The comparison yields 0 or 1, so the sum is the number of matching pauses.
    for (auto s : sleeps) n += s == ms;
    return n;
  }

  std::string root;
  std::string folder;  // the installation folder, with its final "/"
  std::string registryPath;
  std::string pathValue;
  std::unique_ptr<platform::RegistryStore> registry;
  platform::InMemoryServiceManager services;
  RecordingUi ui;
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<StartedProgram> started;
  int failStarts = 0;
  int attemptedStarts = 0;
  bool admin = true;
  bool rootUser = true;
  // Declared after the registry, services and UI it is given, so it is destroyed before them.
  std::unique_ptr<Launcher> launcher;
  std::filesystem::path oldCwd;
};

}  // namespace trvx::starter::testing
