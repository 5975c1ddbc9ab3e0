// The configuration file, its defaults, and the port list of the configuration dialog.
#include "server/app/server_config.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <fstream>

#include "platform/file_util.h"
#include "platform/registry_store.h"

namespace trvx {
namespace {

// Takes the FileRetry() policy unchanged except for the sleep, so a load that uses up its retries
// costs no real time.
platform::RetryPolicy NoWait() {
  platform::RetryPolicy p = platform::FileRetry();
  p.sleep = [](std::chrono::milliseconds) {};
  return p;
}

TEST(ServerConfigFile, ByteLayout) {
  ServerConfig c;
  c.dwLanguage = 1;
  c.nPort = 3;
  c.sLocation = "Hall";
  // Two 32-bit numbers with the low byte first, one length byte and the text without a terminator:
  // 4 + 4 + 1 + 4 = 13 bytes. The explicit length is needed because the literal holds zero bytes,
  // at which a plain C string would end.
  EXPECT_EQ(SerializeServerConfig(c), std::string("\x01\0\0\0\x03\0\0\0\x04Hall", 13));
  // Long locations take the longer length forms of the archive.
  c.sLocation = std::string(300, 'a');
  std::string bytes = SerializeServerConfig(c);
  // Offset 8 skips the two numbers. 300 is 0x012C, so the marker FF is followed by the 16-bit
  // length as 2C 01.
  EXPECT_EQ(bytes.substr(8, 3), std::string("\xFF\x2C\x01", 3));
  ServerConfig back;
  ASSERT_TRUE(ParseServerConfig(bytes, back));
  EXPECT_EQ(back.sLocation.size(), 300u);
  // Seven bytes end inside the second number.
  EXPECT_FALSE(ParseServerConfig(std::string("\x01\0\0\0\x03\0\0", 7), back));
  // The length byte promises 5 characters but only 3 follow; the parser must refuse this instead
  // of returning a shortened text.
  EXPECT_FALSE(ParseServerConfig(std::string("\0\0\0\0\x01\0\0\0\x05Hal", 12), back));
}

// Gives each test its own temporary directory. The configuration path points into it, but no file
// exists there until a test or a load writes one.
class ServerConfigDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    path_ = dir_.filePath("TrvxS.cfg").toStdString();
  }
  QTemporaryDir dir_;
  std::string path_;
};

TEST_F(ServerConfigDirTest, MissingFileGivesDefaultsFromTheRegistryAndSavesThem) {
  platform::RegistryStore registry(dir_.filePath("registry").toStdString());
  ASSERT_TRUE(registry.SetNumber(platform::kProductKey, "dwServerLanguage", 1));
  int attempts = 0;
  platform::RetryPolicy policy = NoWait();
  // Replaces the empty sleep of NoWait() with one that counts the pauses and checks the length of
  // each.
  policy.sleep = [&](std::chrono::milliseconds pause) {
    EXPECT_EQ(pause.count(), 20);
    ++attempts;
  };
  ServerConfig c = LoadServerConfig(path_, registry, policy);
  EXPECT_EQ(attempts, 14);  // 15 attempts, 14 pauses
  EXPECT_EQ(c.dwLanguage, 1u);
  EXPECT_EQ(c.nPort, 1u);
  EXPECT_EQ(c.sLocation, "");
  std::string bytes;
  ASSERT_TRUE(platform::ReadFile(path_, bytes));
  // The defaults were written back: language 1 from the registry, port 1 and a zero length byte
  // for the empty location.
  EXPECT_EQ(bytes, std::string("\x01\0\0\0\x01\0\0\0\0", 9));
}

TEST_F(ServerConfigDirTest, RegistryLanguageMustBeANumber) {
  platform::RegistryStore registry(dir_.filePath("registry").toStdString());
  // The same value name holds the text "1" here; it must not be converted, so the language falls
  // back to 0.
  ASSERT_TRUE(registry.SetString(platform::kProductKey, "dwServerLanguage", "1"));
  EXPECT_EQ(LoadServerConfig(path_, registry, NoWait()).dwLanguage, 0u);
}

TEST_F(ServerConfigDirTest, ForeignFileIsReplacedAndGoodFileKept) {
  platform::RegistryStore registry(dir_.filePath("registry").toStdString());
  { std::ofstream(path_) << "xy"; }
  // The block above closes the stream, so both bytes are on disk before the load. They are too few
  // for even the first number, and the default port 1 results.
  EXPECT_EQ(LoadServerConfig(path_, registry, NoWait()).nPort, 1u);
  ServerConfig c;
  // Port 0 differs from the default 1, so reading 0 back shows that the file was used and not
  // replaced by defaults.
  c.nPort = 0;
  c.sLocation = std::string(40, 'z');
  ASSERT_TRUE(SaveServerConfig(path_, c, NoWait()));
  ServerConfig back = LoadServerConfig(path_, registry, NoWait());
  EXPECT_EQ(back.nPort, 0u);
  EXPECT_EQ(back.sLocation.size(), 40u);  // kept whole; only its use is cut to 32
  // 99 stands for "no value", so a failed read cannot pass for the stored language 0.
  EXPECT_EQ(ReadConfigLanguage(path_, NoWait()).value_or(99), 0u);
  // Unlike LoadServerConfig, this read supplies no default when the file is missing.
  EXPECT_FALSE(ReadConfigLanguage(dir_.filePath("none").toStdString(), NoWait()).has_value());
}

TEST(ServerConfigPortList, SelectionFromTheMapOrTheFallback) {
  struct Case {
    const char* what;
    std::vector<std::string> ports;
    uint32_t port;
    std::vector<std::string> items;  // without the simulation item
    // Counts the simulation item as index 0, so it is one higher than the position in items.
    // Stored port 3 with COM3 and COM1 sorts to COM1, COM3 and gives 2. The sort goes by text,
    // which puts COM10 before COM2.
    int selected;
  } cases[] = {
      {"simulation", {"COM1", "COM3"}, 0, {"COM1", "COM3"}, 0},
      {"stored port present", {"COM3", "COM1"}, 3, {"COM1", "COM3"}, 2},
      {"stored port 7 missing", {"COM1", "COM3"}, 7, {"COM1", "COM3"}, 1},
      {"COM1 is not COM10", {"COM10", "COM2", "COM1"}, 1, {"COM1", "COM10", "COM2"}, 1},
      {"only COM10 for port 1", {"COM10", "COM2"}, 1, {"COM10", "COM2"}, 1},
      {"case ignored", {"com4"}, 4, {"com4"}, 1},
      {"empty map, port 1", {}, 1, {"COM1", "COM2"}, 1},
      {"empty map, port 5", {}, 5, {"COM1", "COM2"}, 2},
  };
  for (const Case& c : cases) {
    PortList list = BuildPortList("Simulation mode", c.ports, c.port);
    std::vector<std::string> expected = {"Simulation mode"};
    expected.insert(expected.end(), c.items.begin(), c.items.end());
    EXPECT_EQ(list.items, expected) << c.what;
    EXPECT_EQ(list.selected, c.selected) << c.what;
  }
}

TEST(ServerConfigPortList, PortNumberOfTheChosenItem) {
  // The third argument below is the current port, 5, which comes back whenever the selection
  // yields no number.
  PortList list{{"Simulation mode", "COM10", "COM12", "COM2", "ttyUSB", "X0Y07"}, 0};
  EXPECT_EQ(PortFromSelection(list, 0, 5), 0u);
  EXPECT_EQ(PortFromSelection(list, 1, 5), 10u);
  EXPECT_EQ(PortFromSelection(list, 2, 5), 12u);
  EXPECT_EQ(PortFromSelection(list, 3, 5), 2u);
  EXPECT_EQ(PortFromSelection(list, 4, 5), 5u);  // no digit: the port stays
  EXPECT_EQ(PortFromSelection(list, 5, 5), 7u);  // starts at the first digit 1..9
  // Indexes past the end or below zero keep the current port.
  EXPECT_EQ(PortFromSelection(list, 9, 5), 5u);
  EXPECT_EQ(PortFromSelection(list, -1, 5), 5u);
}

}  // namespace
TEST(ServerConfigLocation, OneLineOnlyAndPolishLettersPass) {
  struct Case {
    // A std::string and not a C string, so that the row with an embedded zero byte keeps all 6
    // characters.
    std::string location;
    uint32_t refusal;
  };
  // Control characters are refused wherever they stand, while an empty text and bytes above 0x7F
  // pass. The last literal is split because the hex escape would otherwise swallow the following
  // "d" as another digit.
  const Case cases[] = {
      // Clients put the location into mail texts, their events log and monitoring output.
      {"Hall\nups.state: Normal", kIdNotOneLine},
      {"Hall\r", kIdNotOneLine},
      {"Hall\x1b[31m", kIdNotOneLine},
      {std::string("Hall\0x", 6), kIdNotOneLine},
      {"", 0},
      {"Serwerownia \xA3\xF3"
       "d\xBC",
       0},  // "Łódź", code page 1250
  };
  for (const Case& c : cases) EXPECT_EQ(LocationRefusal(c.location), c.refusal) << c.location;
  // Pins the number itself, since the rows above compare only with the constant and would not
  // notice a change.
  EXPECT_EQ(kIdNotOneLine, 57620u);
}

}  // namespace trvx
