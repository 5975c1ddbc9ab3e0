/*
 * Tests the signed envelope around datagram frames, and the key lines and key files that supply
 * its keys. Helpers build a plain frame, seal it under a key and nonce, and wrap the result in a
 * second frame; the tests then open that, alter it or offer it in the wrong direction. One test
 * compares sealed frames with the bytes printed in the signing document.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "common/datagram_envelope.h"
#include "common/datagram_frame.h"
#include "common/datagram_keys.h"
#include "common/datagram_messages.h"
#include "platform/file_util.h"

namespace trvx {
namespace {

// The key bytes are 0, 1, 2 and so on in each run, so the documented exchange can be compared byte
// for byte.
DatagramKey TestKey(std::string id = "rack1") {
  DatagramKey k;
  k.id = std::move(id);
  for (size_t i = 0; i < k.key.size(); ++i) k.key[i] = static_cast<uint8_t>(i);
  return k;
}

std::vector<uint8_t> Frame(uint8_t type, std::vector<uint8_t> payload = {}) {
  return BuildFrame(type, payload.data(), payload.size());
}

// A sealed size of 0 is a refusal and becomes an empty vector, so no frame is built around an
// unfilled payload.
std::vector<uint8_t> SealedRequestFrame(const DatagramKey& key, const Nonce& nonce,
                                        const std::vector<uint8_t>& inner) {
  uint8_t payload[kMaxPayload];
  const size_t n = SealRequest(key, nonce, inner.data(), inner.size(), payload);
  return n == 0 ? std::vector<uint8_t>{} : BuildFrame(MSG_SIGNED, payload, n);
}

// No key id is passed to SealReply; whoever opens the reply must already know which key to use.
std::vector<uint8_t> SealedReplyFrame(const DatagramKeyBytes& key, const Nonce& nonce,
                                      const std::vector<uint8_t>& inner) {
  uint8_t payload[kMaxPayload];
  const size_t n = SealReply(key, nonce.data(), inner.data(), inner.size(), payload);
  return n == 0 ? std::vector<uint8_t>{} : BuildFrame(MSG_SIGNED | MSG_REPLY, payload, n);
}

// The last two bytes hold the checksum of all before them, low byte first: 0x1234 is stored as 34
// 12. The frame needs at least two bytes, or the size would wrap.
void FixChecksum(std::vector<uint8_t>& f) {
  const uint16_t sum = FrameChecksum(f.data(), f.size() - 2);
  f[f.size() - 2] = static_cast<uint8_t>(sum & 0xFF);
  f[f.size() - 1] = static_cast<uint8_t>(sum >> 8);
}

// Every plain request and reply, as the protocol sizes them.
const std::vector<std::vector<uint8_t>>& Requests() {
  // Built once, on the first call. Other tests pick entry 2, the status request, by position, and
  // Replies() keeps the same order, so new entries belong at the end.
  static const std::vector<std::vector<uint8_t>> r = {
      Frame(MSG_GET_INFO), Frame(MSG_GET_IDENT), Frame(MSG_GET_STATUS), Frame(MSG_CONTROL, {1, 1}),
      Frame(MSG_SWITCH_OFF, {2, 0, 0, 0, 0, 120})};
  return r;
}
const std::vector<std::vector<uint8_t>>& Replies() {
  static const std::vector<std::vector<uint8_t>> r = {
      Frame(MSG_GET_INFO | MSG_REPLY, std::vector<uint8_t>(kInfoPayloadSize, 'L')),
      Frame(MSG_GET_IDENT | MSG_REPLY, std::vector<uint8_t>(kIdentPayloadSize, 0xFF)),
      Frame(MSG_GET_STATUS | MSG_REPLY, std::vector<uint8_t>(kStatusPayloadSize, 7)),
      Frame(MSG_CONTROL | MSG_REPLY), Frame(MSG_SWITCH_OFF | MSG_REPLY)};
  return r;
}

TEST(DatagramEnvelope, EveryRequestSealsWithinTheFrameLimitAndOpensOnlyUnderItsKey) {
  // The longest allowed id gives the largest envelope, the hardest case for kMaxFrame.
  const DatagramKey key = TestKey(std::string(kMaxKeyIdLength, 'k'));
  DatagramKey other = key;
  other.key[5] ^= 0x40;
  for (const auto& inner : Requests()) {
    SCOPED_TRACE(int(inner[0]));
    const Nonce nonce = NewNonce();
    const std::vector<uint8_t> f = SealedRequestFrame(key, nonce, inner);
    ASSERT_FALSE(f.empty());
    EXPECT_LE(f.size(), kMaxFrame);
    // Parsing takes no key: it yields the key id, by which the key for CheckSealedRequest can be
    // chosen. A parsed result alone proves nothing about the sender.
    auto parsed = ParseSealedRequest(f.data(), f.size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->keyId, key.id);
    EXPECT_EQ(0, std::memcmp(parsed->nonce, nonce.data(), kNonceSize));
    EXPECT_EQ(std::vector<uint8_t>(parsed->inner, parsed->inner + parsed->innerLength), inner);
    EXPECT_TRUE(CheckSealedRequest(f.data(), f.size(), key.key));
    EXPECT_FALSE(CheckSealedRequest(f.data(), f.size(), other.key));
  }
}

TEST(DatagramEnvelope, EveryReplySealsWithinTheFrameLimitAndOpensOnlyUnderItsKey) {
  const DatagramKey key = TestKey();
  DatagramKeyBytes other = key.key;
  other[31] ^= 1;
  for (const auto& inner : Replies()) {
    SCOPED_TRACE(int(inner[0]));
    const Nonce nonce = NewNonce();
    const std::vector<uint8_t> f = SealedReplyFrame(key.key, nonce, inner);
    ASSERT_FALSE(f.empty());
    EXPECT_LE(f.size(), kMaxFrame);
    // Unlike a request, a reply is parsed and checked in one call, so a wrong key gives no result
    // at all.
    auto opened = OpenSealedReply(f.data(), f.size(), key.key);
    ASSERT_TRUE(opened);
    EXPECT_EQ(0, std::memcmp(opened->nonce, nonce.data(), kNonceSize));
    EXPECT_EQ(std::vector<uint8_t>(opened->inner, opened->inner + opened->innerLength), inner);
    EXPECT_FALSE(OpenSealedReply(f.data(), f.size(), other));
  }
}

TEST(DatagramEnvelope, AnyChangedBitBreaksTheMac) {
  const DatagramKey key = TestKey();
  const Nonce nonce = NewNonce();
  const std::vector<uint8_t> request = SealedRequestFrame(key, nonce, Requests()[2]);
  const std::vector<uint8_t> reply = SealedReplyFrame(key.key, nonce, Replies()[2]);
  // The checksum is made right again: only the MAC stands between a forger and the client.
  for (size_t byte = 0; byte + 2 < request.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      std::vector<uint8_t> f = request;
      f[byte] ^= static_cast<uint8_t>(1 << bit);
      FixChecksum(f);
      EXPECT_FALSE(CheckSealedRequest(f.data(), f.size(), key.key)) << byte << ":" << bit;
    }
  }
  // Like the request loop, this stops before the two checksum bytes: FixChecksum would undo a flip
  // there and the frame would open.
  for (size_t byte = 0; byte + 2 < reply.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      std::vector<uint8_t> f = reply;
      f[byte] ^= static_cast<uint8_t>(1 << bit);
      FixChecksum(f);
      EXPECT_FALSE(OpenSealedReply(f.data(), f.size(), key.key)) << byte << ":" << bit;
    }
  }
}

TEST(DatagramEnvelope, RefusesWhatIsNotAnEnvelopeOfItsDirection) {
  const DatagramKey key = TestKey();
  const Nonce nonce = NewNonce();
  // A reply inside a request, a request inside a reply, an envelope inside an envelope.
  EXPECT_TRUE(SealedRequestFrame(key, nonce, Replies()[2]).empty());
  EXPECT_TRUE(SealedReplyFrame(key.key, nonce, Requests()[2]).empty());
  const std::vector<uint8_t> sealed = SealedRequestFrame(key, nonce, Requests()[2]);
  EXPECT_TRUE(SealedRequestFrame(key, nonce, sealed).empty());
  // A request envelope retyped as a reply does not open.
  std::vector<uint8_t> retyped = SealedRequestFrame(key, nonce, Frame(MSG_GET_STATUS));
  // Byte 0 is the frame type. The key is the right one, but a MAC made for a request must not pass
  // for a reply.
  retyped[0] = MSG_SIGNED | MSG_REPLY;
  FixChecksum(retyped);
  EXPECT_FALSE(OpenSealedReply(retyped.data(), retyped.size(), key.key));
  // A key id that does not fit.
  EXPECT_TRUE(SealedRequestFrame(TestKey(""), nonce, Requests()[2]).empty());
  EXPECT_TRUE(SealedRequestFrame(TestKey("a b"), nonce, Requests()[2]).empty());
  EXPECT_TRUE(SealedRequestFrame(TestKey(std::string(33, 'a')), nonce, Requests()[2]).empty());
  // Cut short, or with a length byte pointing past the frame.
  std::vector<uint8_t> cut(sealed.begin(), sealed.end() - 3);
  // Byte 1 is the payload length; type, length and checksum take the other 4 bytes. With it
  // corrected the outer frame is consistent, and the refusal has to come from the envelope inside.
  cut[1] = static_cast<uint8_t>(cut.size() - 4);
  FixChecksum(cut);
  EXPECT_FALSE(ParseSealedRequest(cut.data(), cut.size()));
  std::vector<uint8_t> longId = sealed;
  // Byte 2 is the first of the payload, the length of the key id.
  longId[2] = 200;
  FixChecksum(longId);
  EXPECT_FALSE(ParseSealedRequest(longId.data(), longId.size()));
  EXPECT_FALSE(ParseSealedRequest(Requests()[2].data(), Requests()[2].size()));
}

TEST(DatagramEnvelope, NoncesAreFreshEachTime) {
  const Nonce a = NewNonce();
  const Nonce b = NewNonce();
  EXPECT_NE(a, b);
  EXPECT_NE(a, Nonce{});
}

// The hex lines of the fenced block "```text <name>" of the document.
std::vector<uint8_t> DocumentBytes(const std::string& doc, const std::string& name) {
  std::vector<uint8_t> bytes;
  // The hex starts after the 8 characters of the fence, the name and a newline: 8 + 7 + 1 = 16 for
  // "request". An unknown name gives no bytes, which cannot equal a sealed frame.
  const size_t start = doc.find("```text " + name + "\n");
  if (start == std::string::npos) return bytes;
  // Searching from start + 8 skips the opening fence, which would otherwise be found again.
  const size_t end = doc.find("```", start + 8);
  std::istringstream hex(doc.substr(start + 9 + name.size(), end - start - 9 - name.size()));
  for (std::string b; hex >> b;) bytes.push_back(static_cast<uint8_t>(std::stoul(b, nullptr, 16)));
  return bytes;
}

TEST(DatagramEnvelope, TheDocumentedExchangeIsWhatBothSidesSend) {
  std::string doc;
  ASSERT_TRUE(platform::ReadFile(TRVX_SOURCE_DIR "/docs/datagram-signing.md", doc));
  const DatagramKey key = TestKey("rack1");
  // The id rack1 and a space are 6 characters; the key has no note, so the rest is its base64.
  EXPECT_NE(doc.find(KeyLine(key).substr(6)), std::string::npos) << "the key's base64";
  // Fixed instead of taken from NewNonce(), since the nonce is part of the frames compared.
  const Nonce nonce = {0x8F, 0x3A, 0x1C, 0x5E, 0x7B, 0x9D, 0x2F, 0x40,
                       0x61, 0xA3, 0xC5, 0xE7, 0x09, 0x2B, 0x4D, 0x6F};
  EXPECT_EQ(DocumentBytes(doc, "request"), SealedRequestFrame(key, nonce, Frame(MSG_GET_STATUS)));
  const std::vector<uint8_t> status = {0x00, 0x00, 0xDC, 0x00, 0xE6, 0x00, 0x05, 0x00, 0x1E,
                                       0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0xE6, 0x01, 0xFF,
                                       0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x0E, 0x10, 0x00, 0x00};
  EXPECT_EQ(DocumentBytes(doc, "reply"),
            SealedReplyFrame(key.key, nonce, Frame(MSG_GET_STATUS | MSG_REPLY, status)));
}

TEST(DatagramKeys, KeyLinesReadBackAndDamagedOnesAreRefused) {
  DatagramKey k = NewDatagramKey("nas-2", "rack two");
  auto back = ParseKeyLine(KeyLine(k));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, "nas-2");
  EXPECT_EQ(back->key, k.key);
  EXPECT_EQ(back->note, "rack two");
  // Skips the 6 characters of the id and space; 32 key bytes make 44 base64 characters.
  const std::string b64 = KeyLine(k).substr(6, 44);
  // In order: no key, a slash in the id, a key three bytes short, text after a full key, and
  // characters outside base64. The first is spelled as std::string so that the list has one
  // element type.
  for (const std::string& bad : {std::string("nas-2"), "a/b " + b64, "nas-2 " + b64.substr(4),
                                 "nas-2 " + b64 + "AAAA", "nas-2 ***" + b64.substr(3)}) {
    EXPECT_FALSE(ParseKeyLine(bad)) << bad;
  }
}

// GoogleTest makes a new fixture for each test, so each gets its own folder, deleted with the
// fixture.
class KeyFiles : public ::testing::Test {
 protected:
  std::string Path(const char* name) { return dir_.filePath(name).toStdString(); }
  QTemporaryDir dir_;
};

TEST_F(KeyFiles, BothFilesKeepTheirKeysAndAreRefusedWhenOthersMayReadThem) {
  const std::string server = Path("datagram-keys");
  const std::string client = Path(kClientKeysFile);
  const DatagramKey a = NewDatagramKey("a", "first");
  const DatagramKey b = NewDatagramKey("b");
  ASSERT_TRUE(SaveServerKeys(server, {a, b}));
  ASSERT_TRUE(SaveClientKeys(client, {{"UPS1.lan", a}}));
  auto keys = LoadServerKeys(server);
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[1].key, b.key);
  auto entries = LoadClientKeys(client);
  ASSERT_TRUE(entries);
  // Host names match whatever their case: the entry was saved as UPS1.lan.
  ASSERT_NE(FindEntryKey(*entries, "ups1.LAN"), nullptr);
  EXPECT_EQ(FindEntryKey(*entries, "ups1.LAN")->key.key, a.key);
  EXPECT_EQ(FindEntryKey(*entries, "ups2.lan"), nullptr);

  std::string why;
  // The same file loaded a moment ago, so the added group read bit alone causes the refusal.
  ASSERT_EQ(chmod(server.c_str(), 0640), 0);
  EXPECT_FALSE(LoadServerKeys(server, &why));
  EXPECT_NE(why.find("chmod 600"), std::string::npos) << why;
  const std::string link = Path("linked-keys");
  ASSERT_EQ(symlink(client.c_str(), link.c_str()), 0);
  EXPECT_FALSE(LoadClientKeys(link, &why));
  EXPECT_EQ(why, "it is a symbolic link");
  // A missing file fails with an empty reason, which tells it from a refused one. The string still
  // holds the symlink text here, so the call has to clear it.
  EXPECT_FALSE(LoadServerKeys(Path("missing"), &why));
  EXPECT_EQ(why, "");
}

}  // namespace
}  // namespace trvx
