/*
 * Exercises RegistryStore, a text file of keys holding named string and number values, through its
 * public calls. Each fixture test works on a store inside a temporary directory of its own, so no
 * test sees another's file. Tests write with the setters, CreateKey and the delete calls and read
 * back with the getters. Where the file's text matters, they plant it with WriteFileAtomic or read
 * it raw with Text(). The concurrency test opens more stores on the same path from child processes
 * and threads, and the default path is tested apart, through an environment variable.
 */
#include "platform/registry_store.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/file_util.h"
#include "tests/platform/temp_dir.h"

namespace trvx::platform {
namespace {

using test::ScopedEnv;
using test::TempDir;
using ::testing::ElementsAre;

class RegistryStoreTest : public ::testing::Test {
 protected:
  // Reads the file past the store's own parser, so a test can check escapes and kept lines that
  // the getters do not show.
  std::string Text() const {
    std::string text;
    ReadFile(store.Path(), text);
    return text;
  }
  // Keeps the order of the entries, so ElementsAre on the result checks the order as well as the
  // names.
  static std::vector<std::string> Names(const std::vector<RegistryStore::Entry>& entries) {
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    return names;
  }

  // Declared before the store because members are built in this order and the store's path comes
  // from dir.File().
  TempDir dir;
  // The etc/tarvex folders do not exist at first; the first successful write has to make them.
  RegistryStore store{dir.File("etc/tarvex/registry")};
};

TEST_F(RegistryStoreTest, MissingFileIsAnEmptyStore) {
  // Each kind of read has its own way to say "absent": false, an empty optional or an empty list.
  EXPECT_FALSE(store.KeyExists(kProductKey));
  EXPECT_FALSE(store.GetString(kProductKey, "sUpsClientPath"));
  EXPECT_TRUE(store.Values(kProductKey).empty());
  EXPECT_FALSE(FileExists(store.Path())) << "reading must not create the file";
}

TEST_F(RegistryStoreTest, WriteCreatesFolderAndWorldReadableFile) {
  mode_t old = ::umask(077);  // a restrictive umask must not hide the store from readers
  // EXPECT rather than ASSERT, so a failure here still reaches the line that restores the umask,
  // which belongs to the whole process.
  EXPECT_TRUE(store.SetNumber(kProductKey, "dwClientLanguage", 1));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(store.Path().c_str(), &st), 0);
  // With umask 077 a file simply created with mode 0644 would end up as 0600, so seeing 0644 shows
  // that the umask did not decide the mode.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(store.GetNumber(kProductKey, "dwClientLanguage"), 1u);
  // The keys above are created as well, like the registry does.
  EXPECT_TRUE(store.KeyExists("Software\\Halvorn"));
}

TEST_F(RegistryStoreTest, ValueOfTheOtherTypeReadsAsAbsent) {
  // The two types are swapped against the usual prefixes: text under a "dw" name, a number under
  // an "s" name. The type belongs to the stored value and is not derived from its name.
  ASSERT_TRUE(store.SetString(kProductKey, "dwWaitOnStartService", "5000"));
  ASSERT_TRUE(store.SetNumber(kProductKey, "sUpsClientPath", 7));
  // The text "5000" is not converted, although it would parse as a number.
  EXPECT_FALSE(store.GetNumber(kProductKey, "dwWaitOnStartService"));
  EXPECT_EQ(store.GetString(kProductKey, "dwWaitOnStartService"), "5000");
  EXPECT_FALSE(store.GetString(kProductKey, "sUpsClientPath"));
  EXPECT_EQ(store.GetNumber(kProductKey, "sUpsClientPath"), 7u);
  // Changing the type replaces the value.
  ASSERT_TRUE(store.SetNumber(kProductKey, "dwWaitOnStartService", 4294967295u));
  // 4294967295 is the largest value of 32 bits, so the upper end of the range is covered too.
  EXPECT_EQ(store.GetNumber(kProductKey, "dwWaitOnStartService"), 4294967295u);
  EXPECT_FALSE(store.GetString(kProductKey, "dwWaitOnStartService"));
}

TEST_F(RegistryStoreTest, KeysAndNamesIgnoreCaseAndKeepFirstSpelling) {
  ASSERT_TRUE(store.SetString("Software\\Halvorn\\Tarvex 3.0", "sUpsServerPath", "/opt/s"));
  EXPECT_EQ(store.GetString("SOFTWARE\\halvorn\\TARVEX 3.0", "SUPSSERVERPATH"), "/opt/s");
  // Writing through another spelling has to find the existing value and change it, not add a
  // second one beside it.
  ASSERT_TRUE(store.SetString("software\\HALVORN\\tarvex 3.0", "supsserverpath", "/opt/t"));
  EXPECT_EQ(store.GetString(kProductKey, "sUpsServerPath"), "/opt/t");
  // One entry, still spelled as in the first write, although the last write used small letters
  // only.
  EXPECT_THAT(Names(store.Values(kProductKey)), ElementsAre("sUpsServerPath"));
  // Polish capitals of code page 1250 match their small letters: Ą/ą, Ł/ł, Ż/ż.
  ASSERT_TRUE(store.SetNumber("Klucz\xA5\xA3\xAF", "Warto\x8C\xC6", 3));
  // The distance between capital and small letter varies in this code page: A5 to B9 is 0x14, A3
  // to B3 is 0x10, C6 to E6 is 0x20. Folding by one fixed offset, or for ASCII letters only, would
  // miss some of these.
  EXPECT_EQ(store.GetNumber("klucz\xB9\xB3\xBF", "warto\x9C\xE6"), 3u);
  // Empty parts of a path do not count.
  EXPECT_EQ(store.GetString("\\Software\\\\Halvorn\\Tarvex 3.0\\", "sUpsServerPath"), "/opt/t");
  // Keys match by whole parts: "Tarvex" is only the beginning of the stored part "Tarvex 3.0" and
  // finds nothing.
  EXPECT_TRUE(store.Values("Software\\Halvorn\\Tarvex").empty());
}

TEST_F(RegistryStoreTest, ValuesKeepTheOrderOfFirstWriting) {
  for (const char* name : {"sUpsServerPath", "dwServerLanguage", "aFirstAlphabetically", "z"})
    ASSERT_TRUE(store.SetNumber(kProductKey, name, 1));
  // A new spelling and a new type at once: the value keeps its second place in the order and its
  // first spelling.
  ASSERT_TRUE(store.SetString(kProductKey, "DWSERVERLANGUAGE", "rewritten"));
  // Deleting gives up the place. Written again, the value goes to the end, behind "z".
  ASSERT_TRUE(store.DeleteValue(kProductKey, "aFirstAlphabetically"));
  ASSERT_TRUE(store.SetNumber(kProductKey, "aFirstAlphabetically", 2));
  auto values = store.Values(kProductKey);
  EXPECT_THAT(Names(values),
              ElementsAre("sUpsServerPath", "dwServerLanguage", "z", "aFirstAlphabetically"));
  // std::get throws when the entry still holds a number, so this checks the new type along with
  // the text.
  EXPECT_EQ(std::get<std::string>(values[1].value), "rewritten");
}

TEST_F(RegistryStoreTest, DeletingValuesAndKeys) {
  ASSERT_TRUE(store.SetNumber(kProductKey, "dwSaveUserCfg", 1));
  ASSERT_TRUE(store.SetNumber(kProductKey, "dwClientStopGUI", 1));
  // A key below the product key, used further down to show that deleting the parent key is not
  // recursive.
  ASSERT_TRUE(store.SetNumber("Software\\Halvorn\\Tarvex 3.0\\Sub", "x", 5));
  EXPECT_TRUE(store.DeleteValue(kProductKey, "DWSAVEUSERCFG"));
  EXPECT_FALSE(store.DeleteValue(kProductKey, "dwSaveUserCfg")) << "already gone";
  EXPECT_FALSE(store.DeleteValue("No\\Such\\Key", "x"));
  EXPECT_FALSE(store.GetNumber(kProductKey, "dwSaveUserCfg"));
  EXPECT_EQ(store.GetNumber(kProductKey, "dwClientStopGUI"), 1u);

  EXPECT_TRUE(store.DeleteKey(kProductKey));
  EXPECT_FALSE(store.KeyExists(kProductKey));
  EXPECT_FALSE(store.GetNumber(kProductKey, "dwClientStopGUI"));
  // A second delete reports false, just as DeleteValue does for a value that is gone.
  EXPECT_FALSE(store.DeleteKey(kProductKey));
  EXPECT_EQ(store.GetNumber("Software\\Halvorn\\Tarvex 3.0\\Sub", "x"), 5u) << "sub-keys stay";
  // The key above stays as well; DeleteKey takes away the named key alone.
  EXPECT_TRUE(store.KeyExists("Software\\Halvorn"));
}

TEST_F(RegistryStoreTest, WriteWithoutCreatingTheKeyFailsWhenItIsMissing) {
  EXPECT_FALSE(store.SetNumber(kProductKey, "dwServerStopGUI", 1, /*createKey=*/false));
  EXPECT_FALSE(store.SetString(kProductKey, "s", "x", /*createKey=*/false));
  // The refused writes must not leave an empty key behind.
  EXPECT_FALSE(store.KeyExists(kProductKey));
  EXPECT_TRUE(store.CreateKey(kProductKey));
  EXPECT_TRUE(store.CreateKey(kProductKey)) << "an existing key is fine";
  EXPECT_TRUE(store.SetNumber(kProductKey, "dwServerStopGUI", 1, /*createKey=*/false));
  EXPECT_EQ(store.GetNumber(kProductKey, "dwServerStopGUI"), 1u);
  // The literal is two backslashes, which split into empty parts only, so no name is left to
  // create.
  EXPECT_FALSE(store.CreateKey("\\\\")) << "a path without parts names no key";
}

TEST_F(RegistryStoreTest, AnyBytesRoundTripAndTheFileStaysSevenBit) {
  std::string all;
  // Includes the zero byte, which a store working with C strings would cut the value at.
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  // Holds the characters the file format itself uses: quotes, the equals sign, the percent sign of
  // escapes, brackets and a line break. Written raw, they would end the name or the line early.
  const std::string oddName = "a \"quoted\" name = 100% \\ [x]\n";
  // The literal is split before "d" because "d" is a hex digit and would otherwise be read as part
  // of the \xF3 escape.
  const std::string oddKey =
      "Klucz \xB3\xF3"
      "d\xBC\\\"]=[%\\x";
  ASSERT_TRUE(store.SetString(kProductKey, "all", all));
  ASSERT_TRUE(store.SetString(kProductKey, oddName, "\"=text:\"x\""));
  ASSERT_TRUE(store.SetString(kProductKey, "", "default value"));
  ASSERT_TRUE(store.SetString(kProductKey, "empty", ""));
  ASSERT_TRUE(store.SetNumber(oddKey, oddName, 0));
  EXPECT_EQ(store.GetString(kProductKey, "all"), all);
  EXPECT_EQ(store.GetString(kProductKey, oddName), "\"=text:\"x\"");
  EXPECT_EQ(store.GetString(kProductKey, ""), "default value");
  EXPECT_EQ(store.GetString(kProductKey, "empty"), "");
  // A stored zero is a value; a getter that treated 0 as absent would fail here.
  EXPECT_EQ(store.GetNumber(oddKey, oddName), 0u);
  // unsigned char matters: where plain char is signed, bytes from 0x80 up would be negative and be
  // reported with misleading numbers.
  for (unsigned char c : Text()) {
    EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << "byte " << int(c) << " in the file";
  }
}

TEST_F(RegistryStoreTest, DamagedLinesAreSkippedAndKeptOnRewrite) {
  // Mixes damage with odd but valid forms. CRLF line ends, blanks around "=" and 0x1 are accepted;
  // %G1 is no hex escape, and 4294967296 is one more than 32 bits hold. The lone "[" does not end
  // the current key, since dwClientLanguage below it is still found, whereas "[%ZZ]" does: the
  // value after it belongs to no key.
  const std::string damaged =
      "# written by hand\n"
      "\"before any key\"=dword:1\n"
      "[Software\\Halvorn\\Tarvex 3.0]\r\n"
      "\"sUpsClientPath\"=text:\"/opt/client\"\r\n"
      "\"broken escape\"=text:\"%G1\"\n"
      "\"too big\"=dword:4294967296\n"
      "\"no type\"=17\n"
      "garbage without quotes\n"
      "\"unterminated=text:\"x\n"
      "[\n"
      "  \"dwClientLanguage\" = dword:0x1  \n"
      "\"dup\"=dword:1\n"
      "\"dup\"=dword:2\n"
      "[%ZZ]\n"
      "\"under a damaged key\"=dword:9\n"
      "[\\]\n"
      "\"under an empty key\"=dword:9\n";
  ASSERT_TRUE(store.CreateKey("Placeholder"));  // makes the folders
  // Replaces the whole file, Placeholder key included, so only the planted lines are left.
  ASSERT_TRUE(WriteFileAtomic(store.Path(), damaged));
  EXPECT_EQ(store.GetString(kProductKey, "sUpsClientPath"), "/opt/client");
  EXPECT_EQ(store.GetNumber(kProductKey, "dwClientLanguage"), 1u);
  EXPECT_EQ(store.GetNumber(kProductKey, "dup"), 2u) << "the last line wins";
  // Each name is read as both types, since a getter also reports absent when the value merely has
  // the other type.
  for (const char* bad : {"broken escape", "too big", "no type", "before any key",
                          "under a damaged key", "under an empty key"}) {
    EXPECT_FALSE(store.GetString(kProductKey, bad)) << bad;
    EXPECT_FALSE(store.GetNumber(kProductKey, bad)) << bad;
  }
  // "dup" is listed once, at the place of its first line, although its value comes from the
  // second.
  EXPECT_THAT(Names(store.Values(kProductKey)),
              ElementsAre("sUpsClientPath", "dwClientLanguage", "dup"));

  // The first write after the damage makes the store put out the whole file again.
  ASSERT_TRUE(store.SetNumber(kProductKey, "dwWaitOnStartService", 100));
  const std::string rewritten = Text();
  // The last entry spans two lines: the value has to stay directly under its damaged header, or it
  // would slip under a readable key and come to life there.
  for (const char* kept :
       {"# written by hand", "\"before any key\"=dword:1", "\"broken escape\"=text:\"%G1\"",
        "garbage without quotes", "[%ZZ]\n\"under a damaged key\"=dword:9\n"}) {
    EXPECT_NE(rewritten.find(kept), std::string::npos) << kept;
  }
  EXPECT_EQ(store.GetNumber(kProductKey, "dwWaitOnStartService"), 100u);
  EXPECT_EQ(store.GetString(kProductKey, "sUpsClientPath"), "/opt/client");
}

// Every line the store ignores is named: its number, the key it stands under and the value's
// name when that much can be read, so the programs can say which setting they did not take.
TEST_F(RegistryStoreTest, UnreadableLinesAreListedWithNumberKeyAndName) {
  ASSERT_TRUE(store.CreateKey(kProductKey));  // the folder
  ASSERT_TRUE(WriteFileAtomic(store.Path(),
                              "# Tarvex registry store\n"
                              "\"early\"=dword:1\n"  // 2: before any key
                              "[Software\\Halvorn\\Tarvex 3.0]\n"
                              "\"sUpsClientPath\"=text:\"/opt/tarvex\"\n"
                              "\"sShutdownCommand\"=text:\"/bin/echo 100%\"\n"  // 5: raw %
                              "\"dwWaitOnStartService\"=dword:12x\n"            // 6: not a number
                              "garbage\r\n"                                     // 7: no name
                              "\"bad%zzname\"=dword:1\n"  // 8: name unreadable
                              "; comment\n"
                              "\n"
                              "[broken%zz]\n"         // 11: key unreadable
                              "\"under\"=dword:2\n",  // 12: under it
                              0644));
  struct Expected {
    size_t line;
    std::string key;
    std::optional<std::string> name;
  };
  const std::vector<Expected> expected = {
      {2, "", "early"},
      {5, kProductKey, "sShutdownCommand"},
      {6, kProductKey, "dwWaitOnStartService"},
      {7, kProductKey, std::nullopt},
      {8, kProductKey, std::nullopt},
      {11, "", std::nullopt},
      {12, "", "under"},
  };
  const auto lines = store.UnreadableLines();
  // ASSERT, since the loop indexes both lists by the same position.
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(expected[i].line);
    EXPECT_EQ(lines[i].line, expected[i].line);
    EXPECT_EQ(lines[i].key, expected[i].key);
    EXPECT_EQ(lines[i].name, expected[i].name);
  }
  EXPECT_EQ(store.Describe(lines[1]), "registry store " + store.Path() +
                                          " line 5 cannot be read and is ignored (value "
                                          "\"sShutdownCommand\")");
  EXPECT_EQ(store.Describe(lines[3]),
            "registry store " + store.Path() + " line 7 cannot be read and is ignored");
  // Looks up by key and name ignoring case, like the getters; the following line dereferences the
  // result.
  ASSERT_TRUE(store.UnreadableValue("software\\halvorn\\tarvex 3.0", "SSHUTDOWNCOMMAND"));
  EXPECT_EQ(store.UnreadableValue(kProductKey, "sShutdownCommand")->line, 5u);
  EXPECT_FALSE(store.UnreadableValue(kProductKey, "sUpsClientPath"));
  EXPECT_FALSE(store.UnreadableValue(kProductKey, "under"));  // it stands under no key

  // A writer keeps the lines, and so their numbers still point at them.
  ASSERT_TRUE(store.SetNumber(kProductKey, "dwClientLanguage", 1));
  EXPECT_EQ(store.UnreadableValue(kProductKey, "sShutdownCommand")->line, 5u);
}

TEST_F(RegistryStoreTest, UnreadableStoreIsNeverOverwritten) {
  // A folder where the file should be cannot be read; a writer must not replace it.
  ASSERT_EQ(::mkdir(dir.File("etc").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.File("etc/tarvex").c_str(), 0755), 0);
  // The parent folders are made by hand, because a write through the store would put a file at
  // this path.
  ASSERT_EQ(::mkdir(store.Path().c_str(), 0755), 0);
  EXPECT_FALSE(store.SetNumber(kProductKey, "x", 1));
  struct stat st {};
  ASSERT_EQ(::stat(store.Path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// Writers in several processes and threads at once: each read-modify-write must see the
// others' results, or values vanish.
TEST_F(RegistryStoreTest, ConcurrentWritersLoseNothing) {
  // Together (4 + 3) * 15 = 105 values, each under a name of its own, so a lost update shows as a
  // missing value.
  constexpr int kProcesses = 4;
  constexpr int kThreads = 3;
  constexpr int kValues = 15;
  // Each writer opens its own store on the shared path, so the writers have no object in common to
  // coordinate through. "&& ok" comes after the call, so a failed write does not skip the later
  // ones.
  auto writeMany = [this](const std::string& who) {
    RegistryStore own(store.Path());
    bool ok = true;
    for (int i = 0; i < kValues; ++i)
      ok =
          own.SetNumber(kProductKey, who + "-" + std::to_string(i), static_cast<uint32_t>(i)) && ok;
    return ok;
  };
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    // The children are forked before any thread starts: a child gets only the forking thread, and
    // a lock held by another would stay locked in it.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // _exit keeps the child from running on into the rest of the test and from writing out the
    // parent's buffered output again. The exit status carries the result back.
    if (pid == 0) _exit(writeMany("process" + std::to_string(p)) ? 0 : 1);
    children.push_back(pid);
  }
  std::vector<std::thread> threads;
  // int rather than bool: each thread writes its own element, whereas vector<bool> packs several
  // into one word and the writes would race.
  std::vector<int> results(kThreads, 0);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] { results[t] = writeMany("thread" + std::to_string(t)); });
  for (auto& t : threads) t.join();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int r : results) EXPECT_TRUE(r);
  EXPECT_EQ(store.Values(kProductKey).size(), size_t{(kProcesses + kThreads) * kValues});
  // Spot checks that a value holds its own index: 14 is the last of the 15 written by the last
  // process.
  EXPECT_EQ(store.GetNumber(kProductKey, "process3-14"), 14u);
  EXPECT_EQ(store.GetNumber(kProductKey, "thread2-7"), 7u);
}

TEST(RegistryStoreDefaultPath, FromEnvironmentOrEtc) {
  {
    // The block ends this override before the next one starts.
    ScopedEnv env("TRVX_REGISTRY", "/tmp/somewhere/registry");
    EXPECT_EQ(RegistryStore::DefaultPath(), "/tmp/somewhere/registry");
    EXPECT_EQ(RegistryStore().Path(), "/tmp/somewhere/registry");
  }
  ScopedEnv env("TRVX_REGISTRY", "");
  EXPECT_EQ(RegistryStore::DefaultPath(), "/etc/tarvex/registry");
}

}  // namespace
}  // namespace trvx::platform
