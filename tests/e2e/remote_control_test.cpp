// A switch-off request from another computer must not reach the UPS. The other computer is
// a network namespace of this test, joined to this one by a veth pair on a private /30; a
// small peer inside it speaks the protocol from port 8882 to the server's 8881.
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "common/datagram_messages.h"
#include "common/shared_memory.h"
#include "tests/e2e/e2e_fixture.h"

namespace trvx::e2e {
namespace {

constexpr const char* kNamespace = "trvx-e2e";
constexpr const char* kHostLink = "trvx-e2e-h";
constexpr const char* kPeerLink = "trvx-e2e-n";
constexpr const char* kHostAddress = "10.231.77.1";
constexpr const char* kPeerAddress = "10.231.77.2";
constexpr const char* kSubnet = "10.231.77.0/30";

std::string IpTool() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return {};
}

// Runs one command to its end; its exit code (-1 when it did not start or end in time).
int Run(const std::vector<std::string>& argv, const std::string& dir, std::string* output) {
  Child c;
  if (!c.Start(argv, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, "/", dir + "/cmd.out",
               dir + "/cmd.err")) {
    return -1;
  }
  if (!c.WaitExit(Deadline(seconds(20)))) return -1;
  if (output) *output = c.Output() + c.Errors();
  ::unlink((dir + "/cmd.out").c_str());
  ::unlink((dir + "/cmd.err").c_str());
  return c.ExitCode();
}

// The namespace and the veth pair, removed again however the test ends. Only the names above
// are ever created or deleted.
class NetNamespace {
 public:
  explicit NetNamespace(std::string workDir) : dir_(std::move(workDir)) {}
  ~NetNamespace() { Remove(); }

  // Empty when the namespace is up; otherwise why not (a reason to skip).
  std::string Create() {
    if (::geteuid() != 0) return "needs root to create a network namespace";
    ip_ = IpTool();
    if (ip_.empty()) return "needs the ip tool (iproute2)";
    Remove();  // what an earlier, killed run of this test may have left
    std::string out;
    if (Run({ip_, "-o", "addr", "show", "to", kSubnet}, dir_, &out) != 0 || !out.empty()) {
      return std::string(kSubnet) + " is in use on this machine: " + out;
    }
    if (Run({ip_, "netns", "add", kNamespace}, dir_, &out) != 0) {
      return "cannot create a network namespace: " + out;
    }
    const std::vector<std::vector<std::string>> steps = {
        {ip_, "link", "add", kHostLink, "type", "veth", "peer", "name", kPeerLink, "netns",
         kNamespace},
        {ip_, "addr", "add", std::string(kHostAddress) + "/30", "dev", kHostLink},
        {ip_, "link", "set", kHostLink, "up"},
        {ip_, "-n", kNamespace, "addr", "add", std::string(kPeerAddress) + "/30", "dev", kPeerLink},
        {ip_, "-n", kNamespace, "link", "set", kPeerLink, "up"},
        {ip_, "-n", kNamespace, "link", "set", "lo", "up"},
    };
    for (const auto& step : steps) {
      if (Run(step, dir_, &out) != 0) return "cannot set up the veth pair: " + out;
    }
    return {};
  }
  void Remove() {
    if (ip_.empty()) return;
    std::string out;
    if (Run({ip_, "link", "show", kHostLink}, dir_, &out) == 0) {
      Run({ip_, "link", "del", kHostLink}, dir_, &out);
    }
    if (::access((std::string("/run/netns/") + kNamespace).c_str(), F_OK) == 0) {
      Run({ip_, "netns", "del", kNamespace}, dir_, &out);
    }
  }
  const std::string& Ip() const { return ip_; }
  // Runs the protocol peer inside the namespace; its output ("reply ..." lines).
  std::string Peer(const std::vector<std::string>& frames, uint8_t until, int timeoutMs,
                   int* exitCode) {
    char type[4];
    std::snprintf(type, sizeof type, "%02X", until);
    std::vector<std::string> argv{ip_,
                                  "netns",
                                  "exec",
                                  kNamespace,
                                  UdpPeerPath(),
                                  kHostAddress,
                                  std::to_string(kServerPort),
                                  std::to_string(kClientPort),
                                  type,
                                  std::to_string(timeoutMs)};
    argv.insert(argv.end(), frames.begin(), frames.end());
    std::string out;
    *exitCode = Run(argv, dir_, &out);
    return out;
  }

 private:
  std::string dir_;
  std::string ip_;
};

bool HasReply(const std::string& output, uint8_t type) {
  char prefix[16];
  std::snprintf(prefix, sizeof prefix, "reply %02X", type);
  return output.find(prefix) != std::string::npos;
}

// The status payload of the last status reply in the peer's output.
Bytes LastStatus(const std::string& output) {
  size_t at = output.rfind("reply 83 1B ");
  if (at == std::string::npos) return {};
  Bytes frame;
  std::istringstream in(output.substr(at + 6, output.find('\n', at) - at - 6));
  for (std::string hex; in >> hex;)
    frame.push_back(static_cast<uint8_t>(std::stoul(hex, nullptr, 16)));
  if (frame.size() != 31) return {};
  return Bytes(frame.begin() + 2, frame.begin() + 29);
}

bool UpsToldToSwitchOff(const upsim::UpsimProcess& ups) {
  for (const std::string& r : ups.Requests()) {
    if (!r.empty() && r[0] == 'S') return true;
  }
  return false;
}

class RemoteControlTest : public EndToEndTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EndToEndTest::SetUp());
    // A client, when one runs, runs on the other computer and watches this one's server.
    ClientSettings client;
    client.ups = kHostAddress;
    ASSERT_NO_FATAL_FAILURE(StartServerSide(client));
    other = std::make_unique<NetNamespace>(install.Dir());
    const std::string why = other->Create();
    if (!why.empty()) GTEST_SKIP() << why;
    // The other computer reaches the server: its status requests are answered.
    int rc = -1;
    const std::string out = other->Peer({Hex(Frame(MSG_GET_STATUS))}, 0x83,
                                        static_cast<int>(Deadline(seconds(10)).count()), &rc);
    ASSERT_EQ(rc, 0) << "the server does not answer the other computer at all:\n" << out;
    ASSERT_EQ(LastStatus(out).size(), 27u) << out;
    ASSERT_TRUE(shared.Create());
  }
  void TearDown() override {
    if (shared.IsOpen()) shared.Fill(0, 1, kPermitOffset);
    install.Client().Stop();
    other.reset();  // the namespace goes before the server
    EndToEndTest::TearDown();
  }

  // Both switch-off requests from the other computer, then a status request: the server
  // handles datagrams in order, so once the status reply is there the two have been dealt
  // with. Expects both refused.
  void ExpectRemoteSwitchOffRefused(const char* what) {
    int rc = -1;
    const std::string out =
        other->Peer({Hex(Frame(MSG_CONTROL, {0, 1})),
                     Hex(Frame(MSG_SWITCH_OFF, {1, 1, 0, 0, 0, 0})), Hex(Frame(MSG_GET_STATUS))},
                    0x83, static_cast<int>(Deadline(seconds(15)).count()), &rc);
    ASSERT_EQ(rc, 0) << "no status reply after the switch-off requests:\n" << out;
    EXPECT_FALSE(HasReply(out, 0x84)) << what << " (MSG_CONTROL):\n" << out;
    EXPECT_FALSE(HasReply(out, 0x85)) << what << " (MSG_SWITCH_OFF):\n" << out;
    EXPECT_EQ(ParseStatus(LastStatus(out)).lSwitchOffCountdown, -1) << out;
    EXPECT_FALSE(UpsToldToSwitchOff(install.Ups())) << install.Ups().Log();
  }

  std::unique_ptr<NetNamespace> other;
  CSharedMemory shared;
};

TEST_F(RemoteControlTest, ASwitchOffFromAnotherComputerIsNotObeyed) {
  ASSERT_EQ(Hex(Frame(MSG_CONTROL, {0, 1})), "04 02 00 01 07 00");
  ASSERT_NO_FATAL_FAILURE(ExpectRemoteSwitchOffRefused("the server obeyed a remote switch-off"));

  // The same request from this computer, with the permit, is obeyed: the refusal above is
  // the server's judgement, not a broken switch-off.
  ASSERT_TRUE(shared.Write(&kPermitValue, 1, kPermitOffset));
  const Bytes reply = install.AskServer(Frame(MSG_CONTROL, {0, 1}), 0x84, Deadline(seconds(15)));
  EXPECT_EQ(reply, (Bytes{0x84, 0x00, 0x84, 0x00}));
  EXPECT_TRUE(install.Ups().WaitForLog("> S01\\r", Deadline(seconds(10)))) << install.Ups().Log();
  const Bytes after = install.WaitForServerStatus(Deadline(seconds(10)));
  ASSERT_EQ(after.size(), 27u);
  EXPECT_GE(ParseStatus(after).lSwitchOffCountdown, 0);
}

TEST_F(RemoteControlTest, ARemoteSwitchOffCannotUseTheLocalClientsPermit) {
  // A client on this computer has just written the permit for its own request, which is
  // still on its way; a request from another computer arrives first.
  ASSERT_TRUE(shared.Write(&kPermitValue, 1, kPermitOffset));
  ASSERT_NO_FATAL_FAILURE(
      ExpectRemoteSwitchOffRefused("a request from another computer used the local permit"));
}

TEST_F(RemoteControlTest, AClientOnAnotherComputerShutsItsOwnComputerDownWithoutAsking) {
  // TrvxC on the other computer watches this server's UPS over the network. When its battery
  // runs low it shuts its own computer down at once: the UPS is not local to it, so it sends
  // no switch-off request.
  ASSERT_TRUE(install.StartClient({other->Ip(), "netns", "exec", kNamespace}));
  ASSERT_TRUE(install.WaitForEvent(5, 1, Deadline(seconds(30))))
      << "the client logged no \"Program startup\"";
  ASSERT_NO_FATAL_FAILURE(Ups("mains fail"));
  ASSERT_TRUE(install.WaitForEvent(1, 1, Deadline(seconds(20))))
      << "the remote client does not follow the UPS";
  ASSERT_NO_FATAL_FAILURE(Ups("battery low"));
  ASSERT_TRUE(install.Client().WaitExit(Deadline(seconds(30)))) << "the client did not end";
  EXPECT_EQ(install.Client().ExitCode(), 0);

  EXPECT_EQ(install.ShutdownCalls(), (std::vector<std::string>{"shutdown --forced"}));
  EXPECT_FALSE(UpsToldToSwitchOff(install.Ups())) << install.Ups().Log();
  const std::vector<LogLine> lines = install.Events();
  ASSERT_EQ(Codes(lines), (std::vector<int>{5, 1, 2, 3, 6}));
  EXPECT_EQ(lines[2].state, 2);
  EXPECT_EQ(lines[2].name, std::string("Server room [") + kHostAddress + "]");
  const Bytes status = install.WaitForServerStatus(Deadline(seconds(10)));
  ASSERT_EQ(status.size(), 27u);
  EXPECT_EQ(ParseStatus(status).lSwitchOffCountdown, -1);
}

}  // namespace
}  // namespace trvx::e2e
