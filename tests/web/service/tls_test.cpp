// The service beyond loopback: it refuses to start without TLS and accounts, and with them
// it speaks only TLS and answers only a right login, on 127.0.0.2.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/web/service/http_client.h"
#include "tests/web/service/web_test_util.h"
#include "web/service/web_accounts.h"

namespace trvx::web::test {
namespace {

class WebTlsTest : public WebServerFixture {
 protected:
  void SetUp() override {
    WebServerFixture::SetUp();
    // A failed ASSERT in the base SetUp() only returns from that function, so without this check
    // the setup would go on with no usable directory.
    if (HasFatalFailure()) return;
    cert_ = dir_ + "/cert.pem";
    key_ = dir_ + "/key.pem";
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
        "-subj /CN=tarvex-web-test -addext subjectAltName=IP:127.0.0.2 -keyout '" +
        key_ + "' -out '" + cert_ + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << "openssl cannot make a certificate";
    accounts_ = dir_ + "/state/web-accounts";
    std::string error;
    ASSERT_TRUE(SetWebAccount(accounts_, "admin", "s3cret-pass", error)) << error;
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The options take the PEM texts, not the paths. Read() gives an empty string for a file it
  // cannot open, which the server would see as no certificate. The port is left to Serve().
  ServerOptions Remote() {
    ServerOptions o;
    o.address = "127.0.0.2";
    o.certificate = Read(cert_);
    o.key = Read(key_);
    o.accounts = LoadWebAccounts(accounts_, nullptr);
    return o;
  }

  HttpOptions Login(const std::string& user, const std::string& password) {
    HttpOptions h;
    h.user = user;
    h.password = password;
    h.caFile = cert_;
    return h;
  }

  std::string cert_, key_, accounts_;
};

TEST_F(WebTlsTest, AnotherAddressIsRefusedWithoutTlsOrAccounts) {
  struct Case {
    const char* what;
    bool tls, accounts;
    std::string says;
  };
  // With both missing the message is about TLS, which fixes the order of the server's checks: TLS
  // first, then the login.
  const Case cases[] = {
      {"neither", false, false, "needs TLS"},
      {"no TLS", false, true, "needs TLS"},
      {"no accounts", true, false, "needs a login"},
  };
  for (const Case& c : cases) {
    ServerOptions o = Remote();
    if (!c.tls) o.certificate = o.key = "";
    if (!c.accounts) o.accounts.reset();
    HttpServer server(services_);
    std::string error;
    EXPECT_FALSE(server.Start(o, error)) << c.what;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.what << ": " << error;
  }
  // An empty accounts file is no login either.
  ServerOptions o = Remote();
  // Unlike reset(), this leaves the option set but with no user in it, a state that a check for
  // presence alone would let through.
  o.accounts = nut::Accounts{};
  HttpServer server(services_);
  std::string error;
  EXPECT_FALSE(server.Start(o, error));
}

TEST_F(WebTlsTest, OnlyTlsWithARightLoginIsAnswered) {
  ASSERT_NO_FATAL_FAILURE(Serve(Remote()));
  const std::string https = "https://127.0.0.2:" + std::to_string(server_->Port());
  {
    const HttpAnswer a = Get(https + "/api/v1/ups", Login("admin", "s3cret-pass"));
    EXPECT_EQ(a.status, 200) << a.error << a.body;
    EXPECT_NE(a.body.find("\"ups\""), std::string::npos);
    // A second request is answered from the remembered login.
    EXPECT_EQ(Get(https + "/metrics", Login("admin", "s3cret-pass")).status, 200);
  }
  {
    // An empty login gets 401 but does not start the pause: the wrong password right after it is
    // still answered with 401, not 429.
    const HttpAnswer a = Get(https + "/api/v1/ups", Login("", ""));
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.Header("www-authenticate").rfind("Basic realm=\"Tarvex\"", 0), 0u)
        << a.Header("www-authenticate");
    EXPECT_EQ(a.body.find("\"ups\""), std::string::npos);
  }
  {
    const HttpAnswer wrong = Get(https + "/api/v1/ups", Login("admin", "guess"));
    EXPECT_EQ(wrong.status, 401);
    // Right away again, even with the right password: the address waits first.
    const HttpAnswer paused = Get(https + "/api/v1/ups", Login("admin", "guess2"));
    EXPECT_EQ(paused.status, 429);
    // Another user name from the same address is held back too, so the pause does not depend on
    // the name. The logins that must succeed therefore come before the wrong one.
    EXPECT_EQ(Get(https + "/api/v1/ups", Login("nobody", "s3cret-pass")).status, 429);
  }
  // Plain HTTP on the TLS port gets no answer of the API.
  const std::string plain = RawExchange(
      server_->Port(), "GET /api/v1/ups HTTP/1.1\r\nHost: x\r\n\r\n", 3000, "127.0.0.2");
  EXPECT_EQ(plain.find("\"ups\""), std::string::npos);
  EXPECT_EQ(plain.find("HTTP/1.1 200"), std::string::npos);
  // Nor does a client that does not trust the certificate.
  HttpOptions untrusted = Login("admin", "s3cret-pass");
  untrusted.caFile.clear();
  // Status 0 means that no HTTP answer came at all: the client gave up on the certificate before
  // any request was answered.
  EXPECT_EQ(Get(https + "/api/v1/ups", untrusted).status, 0);
}

// Beyond loopback every peer is a computer of its own: each holds a share of the connections.
TEST_F(WebTlsTest, BeyondLoopbackEachAddressHoldsItsShareOfConnections) {
  ServerOptions o = Remote();
  o.perAddress = 2;
  ASSERT_NO_FATAL_FAILURE(Serve(o));
  const std::string https = "https://127.0.0.2:" + std::to_string(server_->Port()) + "/metrics";
  std::vector<int> idle;
  for (int i = 0; i < 2; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.4", &sa.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    sa.sin_port = htons(server_->Port());
    ::inet_pton(AF_INET, "127.0.0.2", &sa.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    idle.push_back(fd);
  }
  // connect() can return before the server has accepted the connection, so the server gets time to
  // count both idle ones before the third arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  HttpOptions from = Login("admin", "s3cret-pass");
  from.timeoutMs = 5000;
  from.source = "127.0.0.4";
  EXPECT_EQ(Get(https, from).status, 0) << "a third connection of one address is served";
  from.source = "127.0.0.5";
  const HttpAnswer other = Get(https, from);
  EXPECT_EQ(other.status, 200) << other.error;
  for (int fd : idle) ::close(fd);
}

TEST_F(WebTlsTest, AnAccountsFileThatOthersMayReadOrThatIsALinkIsNotUsed) {
  std::string why;
  ASSERT_TRUE(LoadWebAccounts(accounts_, &why)) << why;
  struct stat st {};
  ASSERT_EQ(::stat(accounts_.c_str(), &st), 0);
  // The mask drops the file type bits; the file SetWebAccount() created must be readable and
  // writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_EQ(::chmod(accounts_.c_str(), 0644), 0);
  EXPECT_FALSE(LoadWebAccounts(accounts_, &why));
  EXPECT_NE(why.find("others may read"), std::string::npos) << why;
  std::string error;
  EXPECT_FALSE(SetWebAccount(accounts_, "second", "another-pass", error))
      << "a refused file is kept";
  EXPECT_NE(error.find("not used"), std::string::npos) << error;

  // With the mode put right again, the link is the only reason left for the next refusal.
  ASSERT_EQ(::chmod(accounts_.c_str(), 0600), 0);
  const std::string link = dir_ + "/linked-accounts";
  ASSERT_EQ(::symlink(accounts_.c_str(), link.c_str()), 0);
  EXPECT_FALSE(LoadWebAccounts(link, &why));
  EXPECT_NE(why.find("symbolic link"), std::string::npos) << why;

  // Adding and removing keep only hashes.
  ASSERT_TRUE(SetWebAccount(accounts_, "second", "another-pass", error)) << error;
  const std::string text = Read(accounts_);
  EXPECT_EQ(text.find("another-pass"), std::string::npos);
  EXPECT_NE(text.find("user second $argon2"), std::string::npos) << text;
  ASSERT_TRUE(RemoveWebAccount(accounts_, "second", error)) << error;
  EXPECT_FALSE(RemoveWebAccount(accounts_, "second", error));
  // A line of the file reads "user", name and hash with blanks between them, so a name with a
  // blank would break it apart.
  EXPECT_FALSE(SetWebAccount(accounts_, "with blank", "pass", error));
}

}  // namespace
}  // namespace trvx::web::test
