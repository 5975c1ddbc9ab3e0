// trvx-config's keys of signed datagrams: the server's keys beside the store, require-keys,
// and the client entry's key in its own file, never in TrvxC.cfg.
#include <sys/stat.h>

#include <QCoreApplication>

#include "common/datagram_keys.h"
#include "platform/file_util.h"
#include "platform/registry_store.h"
#include "server/app/signed_requests.h"
#include "tests/tools/config/tool_fixture.h"

namespace trvx {
namespace {

// Runs the server key, require-keys and client entry key commands through the fixture's Tool(),
// then reads the results back with the loaders, so the printed text and the stored state are both
// checked. SetUp registers a client and a server folder under the temporary directory; the
// server's key file is located from the registry's path, the client's from the client folder.
// Steps within a test build on one another, since later counts and refusals rely on keys and
// entries that earlier commands left. out_ and err_ hold the latest command's text, so anything
// needed afterwards is copied first.
class KeyCommandsTest : public test::ConfigToolFixture {
 protected:
  void SetUp() override {
    // QCoreApplication keeps references to argc and argv for its whole life, so they are static
    // and outlive this call.
    static int argc = 1;
    static char name[] = "trvx-config-key-test";
    static char* argv[] = {name, nullptr};
    // Qt allows one application object per process, so a later test reuses the one made here; it
    // is never deleted.
    if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);
    client_ = dir_.filePath("client").toStdString();
    const std::string server = dir_.filePath("server").toStdString();
    ASSERT_EQ(::mkdir(client_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(server.c_str(), 0700), 0);
    ASSERT_TRUE(registry_.SetString(platform::kProductKey, "sUpsClientPath", client_));
    ASSERT_TRUE(registry_.SetString(platform::kProductKey, "sUpsServerPath", server));
  }
  std::string ServerKeys() const { return ServerKeysPathFor(registry_.Path()); }
  std::string ClientKeys() const { return ClientKeysPathIn(client_); }
  // Gives the permission bits with setuid, setgid and sticky, so a stray special bit also fails a
  // comparison with 0600. A file that cannot be examined gives 0, which fails it too.
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  std::string client_;
};

TEST_F(KeyCommandsTest, ServerKeysAreMadeListedWithoutTheirBytesAndRemoved) {
  ASSERT_EQ(Tool({"server", "key", "new", "rack1", "rack", "one"}), 0) << err_.str();
  const std::string line = out_.str();
  // Drops the newline that ends the printed line. With no output, size() - 1 wraps round, substr
  // still gives an empty string, and the assertion below reports it.
  const std::optional<DatagramKey> made = ParseKeyLine(line.substr(0, line.size() - 1));
  ASSERT_TRUE(made) << line;
  EXPECT_EQ(made->id, "rack1");
  EXPECT_EQ(made->note, "rack one");
  EXPECT_EQ(Mode(ServerKeys()), 0600u);
  auto stored = LoadServerKeys(ServerKeys());
  ASSERT_TRUE(stored && stored->size() == 1);
  EXPECT_EQ((*stored)[0].key, made->key);

  ASSERT_EQ(Tool({"server", "key", "new", "rack2"}), 0) << err_.str();
  ASSERT_EQ(Tool({"server", "key", "list"}), 0) << err_.str();
  EXPECT_EQ(out_.str(), "rack1  rack one\nrack2\n");
  // "rack1" is 5 characters and the separator is 1, so the key's text starts at index 6. The plain
  // list was compared whole above; the JSON one is searched for this text.
  const std::string base64 = line.substr(6, 44);
  ASSERT_EQ(Tool({"--json", "server", "key", "list"}), 0) << err_.str();
  EXPECT_EQ(out_.str().find(base64), std::string::npos);

  // Refusals change nothing.
  std::string before;
  ASSERT_TRUE(platform::ReadFile(ServerKeys(), before));
  // An id already in the file, an id with a slash, and the removal of an id that is not there.
  // Comparing the file's bytes afterwards would also catch a rewrite with the same keys.
  EXPECT_EQ(Tool({"server", "key", "new", "rack1"}), config_tool::kRefused);
  EXPECT_EQ(Tool({"server", "key", "new", "a/b"}), config_tool::kRefused);
  EXPECT_EQ(Tool({"server", "key", "remove", "rack9"}), config_tool::kRefused);
  std::string after;
  ASSERT_TRUE(platform::ReadFile(ServerKeys(), after));
  EXPECT_EQ(after, before);

  ASSERT_EQ(Tool({"server", "key", "remove", "rack1"}), 0) << err_.str();
  stored = LoadServerKeys(ServerKeys());
  ASSERT_TRUE(stored && stored->size() == 1);
  EXPECT_EQ((*stored)[0].id, "rack2");

  // A file others may read is refused, and not written over.
  ASSERT_EQ(::chmod(ServerKeys().c_str(), 0644), 0);
  EXPECT_EQ(Tool({"server", "key", "new", "rack3"}), config_tool::kRefused);
  EXPECT_NE(err_.str().find("chmod 600"), std::string::npos) << err_.str();
}

TEST_F(KeyCommandsTest, RequireKeysIsAServerSetting) {
  EXPECT_FALSE(RequireKeys(registry_));
  ASSERT_EQ(Tool({"server", "set", "require-keys=on"}), 0) << err_.str();
  // A new store is opened on the same path, so the answer comes from what the tool saved and not
  // from anything registry_ may still hold.
  EXPECT_TRUE(RequireKeys(platform::RegistryStore(registry_.Path())));
  ASSERT_EQ(Tool({"server", "show"}), 0) << err_.str();
  EXPECT_NE(out_.str().find("require keys: on"), std::string::npos) << out_.str();
  EXPECT_EQ(Tool({"server", "set", "require-keys=maybe"}), config_tool::kRefused);
  ASSERT_EQ(Tool({"server", "set", "require-keys=off"}), 0) << err_.str();
  EXPECT_FALSE(RequireKeys(platform::RegistryStore(registry_.Path())));
}

TEST_F(KeyCommandsTest, AnEntryTakesTheServersLineAndGoesBackToPlain) {
  ASSERT_EQ(Tool({"client", "ups", "add", "ups1.lan"}), 0) << err_.str();
  ASSERT_EQ(Tool({"client", "ups", "add", "10.0.0.5"}), 0) << err_.str();
  const DatagramKey key = NewDatagramKey("rack1", "rack one");
  // Taken after both entries are added, because adding them writes TrvxC.cfg; from here on only
  // key commands run until the comparison.
  std::string cfgBefore;
  ASSERT_TRUE(platform::ReadFile(client_ + "/TrvxC.cfg", cfgBefore));

  // The line as one word (quoted) or as the words the shell split it into.
  ASSERT_EQ(Tool({"client", "ups", "key", "UPS1.lan", KeyLine(key)}), 0) << err_.str();
  const DatagramKey other = NewDatagramKey("rack2");
  const std::string otherLine = KeyLine(other);
  // The number 2 picks the entry by its place in the list, here 10.0.0.5. The line is cut as a
  // shell would do it: characters 0 to 4 are "rack2", the separator at 5 is dropped, and the rest
  // is the second word.
  ASSERT_EQ(Tool({"client", "ups", "key", "2", otherLine.substr(0, 5), otherLine.substr(6)}), 0)
      << err_.str();
  EXPECT_EQ(Mode(ClientKeys()), 0600u);
  auto stored = LoadClientKeys(ClientKeys());
  ASSERT_TRUE(stored && stored->size() == 2);
  ASSERT_NE(FindEntryKey(*stored, "ups1.lan"), nullptr);
  EXPECT_EQ(FindEntryKey(*stored, "ups1.lan")->key.key, key.key);
  EXPECT_EQ(FindEntryKey(*stored, "10.0.0.5")->key.key, other.key);
  std::string cfgAfter;
  ASSERT_TRUE(platform::ReadFile(client_ + "/TrvxC.cfg", cfgAfter));
  EXPECT_EQ(cfgAfter, cfgBefore) << "the key stays out of TrvxC.cfg";

  ASSERT_EQ(Tool({"client", "ups", "list"}), 0) << err_.str();
  EXPECT_NE(out_.str().find("[ups1.lan]  signed"), std::string::npos) << out_.str();

  // A new key replaces the old one; remove goes back to plain.
  ASSERT_EQ(Tool({"client", "ups", "key", "ups1.lan", otherLine}), 0) << err_.str();
  stored = LoadClientKeys(ClientKeys());
  ASSERT_TRUE(stored && stored->size() == 2);
  EXPECT_EQ(FindEntryKey(*stored, "ups1.lan")->key.key, other.key);
  ASSERT_EQ(Tool({"client", "ups", "key", "ups1.lan", "remove"}), 0) << err_.str();
  stored = LoadClientKeys(ClientKeys());
  ASSERT_TRUE(stored && stored->size() == 1);
  EXPECT_EQ(FindEntryKey(*stored, "ups1.lan"), nullptr);
  ASSERT_EQ(Tool({"client", "ups", "list"}), 0) << err_.str();
  EXPECT_EQ(out_.str().find("[ups1.lan]  signed"), std::string::npos) << out_.str();

  // Text that is no key, an entry not in the list, and a command with neither a key nor remove.
  EXPECT_EQ(Tool({"client", "ups", "key", "ups1.lan", "rack1", "notbase64"}),
            config_tool::kRefused);
  EXPECT_EQ(Tool({"client", "ups", "key", "nosuch.lan", KeyLine(key)}), config_tool::kRefused);
  EXPECT_EQ(Tool({"client", "ups", "key", "ups1.lan"}), config_tool::kRefused);
}

}  // namespace
}  // namespace trvx
