// The relay protocol and the server core driven directly (no sockets): handshake, identity
// of forwarded media, drops of replayed and spoofed datagrams, limits, member timeout.
#include "RelayProtocol.h"
#include "RelayServerCore.h"

#include <CommonDll/Clock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace relayproto;

namespace {

constexpr uint64_t kNow = 1'700'000'000;  // wall clock of the tests, Unix seconds

using Bytes = std::vector<uint8_t>;

// Holds one buffer: Acquire always returns it, and Commit copies its first length bytes. Each
// datagram must therefore be committed before the next Acquire reuses the buffer.
class RecordingOutbox final : public RelayOutbox {
 public:
  struct Sent {
    RelayEndpoint to;
    Bytes bytes;
  };
  uint8_t* Acquire() override { return buffer_; }
  void Commit(const RelayEndpoint& to, size_t length) override {
    sent.push_back(Sent{to, Bytes(buffer_, buffer_ + length)});
  }
  // Drains the record and leaves sent empty.
  std::vector<Sent> Take() { return std::exchange(sent, {}); }
  std::vector<Sent> sent;

 private:
  uint8_t buffer_[kMaxDatagram];
};

// A client written against the protocol alone. The hello and the welcome use the keys with
// ChaCha20-Poly1305; later datagrams the ciphers set up with the AEAD the welcome names.
struct MiniClient {
  // rx and tx are the session keys derived from this client's key pair and the server's public
  // key.
  Key pk{}, sk{}, rx{}, tx{};
  uint8_t offers = 0;  // AEADs offered in the hello besides ChaCha20-Poly1305
  Cipher rxc, txc;
  uint8_t aead = kAeadChaCha20Poly1305;
  uint32_t session = 0;
  // Starts at 1 and rises with every sealed datagram, so each one is new to the server's replay
  // window.
  uint64_t counter = 1;
  // Rejects any server counter seen before.
  ReplayWindow window;
  RelayEndpoint addr;

  // Both ciphers start on ChaCha20-Poly1305. Read switches them when a welcome names another AEAD.
  MiniClient(const Key& serverPublic, uint16_t port) : addr{0x7F000001u, port} {
    NewKeyPair(&pk, &sk);
    EXPECT_TRUE(ClientSessionKeys(pk, sk, serverPublic, &rx, &tx));
    rxc.Set(kAeadChaCha20Poly1305, rx);
    txc.Set(kAeadChaCha20Poly1305, tx);
  }
  Bytes Hello(uint32_t room, const uint8_t* ticket) const {
    Bytes out(kHelloBytes);
    BuildHello(pk, tx, offers, room, ticket, out.data());
    return out;
  }
  // Seals under the current session id and takes the next counter, then trims the output to the
  // length Seal returns.
  Bytes Sealed(uint8_t type, const Bytes& body) {
    Bytes out(kMaxDatagram);
    out.resize(Seal(txc, Header{type, session, counter++}, body.data(), body.size(), out.data()));
    return out;
  }
  // The body is the room as a 4-byte value, kind byte 1, then the text.
  Bytes Data(uint32_t room, const std::string& text) {
    Bytes body(5);
    PutU32(body.data(), room);
    body[4] = 1;
    body.insert(body.end(), text.begin(), text.end());
    return Sealed(kData, body);
  }
  // Opens a datagram from the server; false when it does not authenticate.
  bool Read(const Bytes& d, ServerMessage* m, Bytes* body) {
    Header h;
    size_t n = 0;
    body->assign(kMaxDatagram, 0);
    // The counter is only checked here. It is accepted after the datagram authenticates, so a
    // forged datagram cannot use up a counter.
    if (!ParseHeader(d.data(), d.size(), &h) || !window.Check(h.counter)) return false;
    // A welcome is opened with the raw key, because the ciphers may not use the negotiated AEAD
    // yet.
    const bool opened = h.type == kWelcome ? Open(rx, d.data(), d.size(), body->data(), &n)
                                           : Open(rxc, d.data(), d.size(), body->data(), &n);
    if (!opened) return false;
    window.Accept(h.counter);
    body->resize(n);
    if (!ParseServerMessage(h.type, body->data(), n, m)) return false;
    // A refusal carries session 0 and leaves the client's session and ciphers as they were.
    if (h.type == kWelcome && h.session != 0) {
      session = h.session;
      aead = m->aead;
      EXPECT_TRUE(rxc.Set(aead, rx) && txc.Set(aead, tx));
    }
    return true;
  }
};

class ServerCoreTest : public ::testing::Test {
 protected:
  // Every test gets a fresh server key pair and a random ticket key.
  ServerCoreTest() {
    NewKeyPair(&secrets_.publicKey, &secrets_.secretKey);
    RandomBytes(secrets_.ticketKey.data(), kKeyBytes);
  }
  void Start() {
    // Builds a new core from the current limits_, so tests change limits before calling this. The
    // core reads milliseconds from clock_ and wall seconds from the fixed kNow.
    core_ = std::make_unique<RelayServerCore>(secrets_, limits_, clock_, [] { return kNow; });
  }
  // Valid for 60 s past kNow by default.
  Bytes Ticket(uint32_t uin, uint32_t room, uint64_t expiry = kNow + 60) {
    Bytes t(kTicketBytes);
    MintTicket(secrets_.ticketKey, uin, room, expiry, t.data());
    return t;
  }
  void Send(const MiniClient& from, const Bytes& d) {
    core_->OnDatagram(from.addr, d.data(), d.size(), out_);
  }
  // Handshake, address proof and join of `room`; returns the join result.
  uint8_t Join(MiniClient& c, uint32_t uin, uint32_t room) {
    const size_t before = out_.sent.size();
    Send(c, c.Hello(room, Ticket(uin, room).data()));
    // 0xFF means there was no single reply, or the reply did not open as a welcome.
    if (out_.sent.size() != before + 1) return 0xFF;
    const Bytes welcome = out_.sent.back().bytes;
    out_.sent.pop_back();
    ServerMessage m;
    Bytes body;
    if (!c.Read(welcome, &m, &body) || m.type != kWelcome) return 0xFF;
    // A refused join returns the welcome's code directly.
    if (m.code != kJoinOk) return m.code;
    // The ping, sent from the client's address under its new session, gets a kRoom answer that
    // carries the join result.
    Send(c, c.Sealed(kPing, {}));
    // 0xFE if no kRoom reply reached c.
    uint8_t result = 0xFE;
    for (auto& s : out_.Take()) {
      if (!(s.to == c.addr)) {
        out_.sent.push_back(s);  // for the other members, kept for the test to read
      } else if (c.Read(s.bytes, &m, &body) && m.type == kRoom) {
        result = m.code;
      }
    }
    return result;
  }
  // Messages the core sent to `c`, opened with its keys.
  std::vector<ServerMessage> Received(MiniClient& c, std::vector<Bytes>* bodies) {
    std::vector<ServerMessage> ms;
    // Drains the whole outbox. Messages for other clients, or that fail to open, are discarded.
    for (auto& s : out_.Take()) {
      ServerMessage m;
      Bytes body;
      if (s.to == c.addr && c.Read(s.bytes, &m, &body)) {
        ms.push_back(m);
        bodies->push_back(body);
      }
    }
    return ms;
  }

  RelayServerSecrets secrets_;
  RelayServerLimits limits_;
  ManualClock clock_{5000};
  std::unique_ptr<RelayServerCore> core_;
  RecordingOutbox out_;
};

TEST(RelayProtocol, ReplayWindowAcceptsEachCounterOnceWithinItsSpan) {
  ReplayWindow w;
  // After 100, counter 37 is 63 below and still inside the 64-counter span, while 36 falls
  // outside. 99 was never seen and passes, 100 is a repeat, and 101 moves the window forward.
  struct Step {
    uint64_t counter;
    bool fresh;
  } steps[] = {{5, true}, {5, false}, {3, true}, {3, false}, {100, true},
               {37, true}, {36, false} /* 64 below 100 */, {99, true}, {100, false}, {101, true}};
  for (const Step& s : steps) {
    EXPECT_EQ(w.Check(s.counter), s.fresh) << "counter " << s.counter;
    if (s.fresh) w.Accept(s.counter);
  }
}

TEST(RelayProtocol, TicketAndParsersRejectBadInput) {
  Key secret{}, other{};
  other[0] = 1;
  uint8_t t[kTicketBytes];
  MintTicket(secret, 100, 7, kNow, t);
  EXPECT_TRUE(TicketMacValid(secret, t));
  EXPECT_FALSE(TicketMacValid(other, t));
  t[3] ^= 1;  // claim another Uin
  EXPECT_FALSE(TicketMacValid(secret, t));

  ServerMessage sm;
  const uint8_t room[7 + 4] = {0, 0, 0, 7, 0, 0, 2, 0, 0, 0, 1};  // says 2 Uins, holds 1
  EXPECT_FALSE(ParseServerMessage(kRoom, room, sizeof room, &sm));
  // 8 bytes are refused as a media message, and 0x7F is no known type.
  EXPECT_FALSE(ParseServerMessage(kMedia, room, 8, &sm));
  EXPECT_FALSE(ParseServerMessage(0x7F, room, sizeof room, &sm));
  ClientMessage cm;
  const uint8_t data[6] = {0, 0, 0, 7, 2, 9};  // kind 2 does not exist
  EXPECT_FALSE(ParseClientMessage(kData, data, sizeof data, &cm));
  // Three bytes are too few for a leave.
  EXPECT_FALSE(ParseClientMessage(kLeave, data, 3, &cm));
  Header h;
  // Six bytes are shorter than a header, which reaches at least to the counter at byte 8.
  EXPECT_FALSE(ParseHeader(data, sizeof data, &h));
}

TEST(RelayProtocol, CiphersRoundTripAndNeverOpenEachOthersDatagrams) {
  Key key{};
  key[0] = 42;
  Cipher chacha;
  ASSERT_TRUE(chacha.Set(kAeadChaCha20Poly1305, key));
  EXPECT_FALSE(Cipher().Set(7, key)) << "unknown AEAD";
  std::vector<Cipher> ciphers{chacha};
  Cipher aes;
  // AES-256-GCM can be set only where AesGcmAvailable reports it.
  EXPECT_EQ(aes.Set(kAeadAes256Gcm, key), AesGcmAvailable());
  if (AesGcmAvailable()) ciphers.push_back(aes);
  const uint8_t text[] = "media bytes";
  for (const Cipher& sealer : ciphers) {
    uint8_t d[kMaxDatagram], body[kMaxDatagram];
    const size_t n = Seal(sealer, Header{kData, 9, 77}, text, sizeof text, d);
    // A sealed datagram is the header, the plaintext and the tag, with nothing else added.
    ASSERT_EQ(n, kHeaderBytes + sizeof text + kTagBytes);
    for (const Cipher& opener : ciphers) {
      size_t length = 0;
      // A datagram opens only with the AEAD that sealed it.
      EXPECT_EQ(Open(opener, d, n, body, &length), opener.aead() == sealer.aead())
          << AeadName(sealer.aead()) << " opened with " << AeadName(opener.aead());
    }
    size_t length = 0;
    ASSERT_TRUE(Open(sealer, d, n, body, &length));
    EXPECT_EQ(0, std::memcmp(body, text, sizeof text));
    d[8] ^= 1;  // the counter is in the header: authenticated and part of the nonce
    EXPECT_FALSE(Open(sealer, d, n, body, &length)) << AeadName(sealer.aead());
  }
}

TEST_F(ServerCoreTest, NegotiatesTheAeadAndForwardsBetweenSessionsOfEither) {
  // With AES-256-GCM on this CPU, the server picks it only when offered and allowed.
  const uint8_t aes = AesGcmAvailable() ? kAeadAes256Gcm : kAeadChaCha20Poly1305;
  struct Case {
    uint8_t offers;
    bool allow;
    uint8_t expected;
  } cases[] = {
      {kOfferAes256Gcm, true, aes},
      {0xFF, true, aes},  // unknown offer bits are ignored
      {0, true, kAeadChaCha20Poly1305},
      {kOfferAes256Gcm, false, kAeadChaCha20Poly1305},
  };
  for (const Case& c : cases) {
    limits_.allowAesGcm = c.allow;
    // Each case gets a new core, so the AES session counter starts from zero.
    Start();
    MiniClient client(secrets_.publicKey, 4100);
    client.offers = c.offers;
    ASSERT_EQ(Join(client, 100, 7), kJoinOk);
    EXPECT_EQ(client.aead, c.expected) << int{c.offers} << " allow " << c.allow;
    EXPECT_EQ(core_->counters().aesGcmSessions.load(), c.expected == kAeadAes256Gcm ? 1u : 0u);
  }

  limits_.allowAesGcm = true;
  Start();
  // out_ belongs to the fixture and Start does not reset it, so leftovers from the cases are
  // cleared here.
  out_.Take();
  MiniClient a(secrets_.publicKey, 4001), b(secrets_.publicKey, 4002);
  a.offers = LocalAeadOffer(true);  // AES-256-GCM when this CPU has it
  ASSERT_EQ(Join(a, 100, 7), kJoinOk);
  ASSERT_EQ(Join(b, 200, 7), kJoinOk);  // offers nothing: ChaCha20-Poly1305
  EXPECT_EQ(a.aead, aes);
  EXPECT_EQ(b.aead, kAeadChaCha20Poly1305);
  std::vector<Bytes> bodies;
  Received(a, &bodies);  // b's join
  // a and b use different AEADs, so each forward must be resealed under the recipient's session
  // before it can be opened.
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    Send(*from, from->Data(7, "across"));
    bodies.clear();
    auto got = Received(*to, &bodies);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, kMedia);
    // The first 9 bytes of a media body come before the payload.
    EXPECT_EQ(std::string(bodies[0].begin() + 9, bodies[0].end()), "across");
  }
  EXPECT_EQ(core_->counters().dropAuth.load(), 0u);
}

TEST_F(ServerCoreTest, ForwardsWithTheSessionsUinAndDropsReplayedAndSpoofedDatagrams) {
  Start();
  MiniClient a(secrets_.publicKey, 4001), b(secrets_.publicKey, 4002);
  a.offers = b.offers = kOfferAes256Gcm;
  ASSERT_EQ(Join(a, 100, 7), kJoinOk);
  ASSERT_EQ(Join(b, 200, 7), kJoinOk);
  std::vector<Bytes> bodies;
  auto toA = Received(a, &bodies);  // b's join announced to a
  ASSERT_EQ(toA.size(), 1u);
  EXPECT_EQ(toA[0].type, kMember);
  EXPECT_EQ(toA[0].uin, 200u);
  EXPECT_EQ(core_->Members(7), (std::vector<uint32_t>{100, 200}));

  const Bytes data = a.Data(7, "hi");
  Send(a, data);
  bodies.clear();
  auto toB = Received(b, &bodies);
  ASSERT_EQ(toB.size(), 1u);
  EXPECT_EQ(toB[0].type, kMedia);
  EXPECT_EQ(toB[0].uin, 100u) << "the sender is the session's ticket Uin";
  EXPECT_EQ(std::string(bodies[0].begin() + 9, bodies[0].end()), "hi");

  // Replayed, sealed with a wrong key, or sent from another address: all dropped.
  Send(a, data);
  MiniClient forger(secrets_.publicKey, 4001);  // same address, its own keys
  // Uses a's session id and a high counter, so the datagram is dropped for its seal, not as
  // unknown or replayed.
  forger.session = a.session;
  forger.counter = 1000;
  Send(forger, forger.Data(7, "forged"));
  // A copy of a has the right keys, session and next counter, and only its port differs, so the
  // address check alone drops it.
  MiniClient elsewhere = a;
  elsewhere.addr.port = 4999;
  Send(elsewhere, elsewhere.Data(7, "moved"));
  EXPECT_TRUE(out_.Take().empty());
  EXPECT_EQ(core_->counters().dropReplay.load(), 1u);
  EXPECT_EQ(core_->counters().dropAuth.load(), 1u);
  EXPECT_EQ(core_->counters().dropAddressMismatch.load(), 1u);
  // Each drop is counted once, and only the first data was forwarded.
  EXPECT_EQ(core_->counters().forwarded.load(), 1u);
}

TEST_F(ServerCoreTest, RefusesBadTicketsAndNeverAnswersJunkWithMoreBytes) {
  Start();
  struct Case {
    const char* name;
    uint32_t ticketUin, ticketRoom, askedRoom;
    uint64_t expiry;
    bool forge;
    uint8_t expected;
  } cases[] = {
      {"forged", 1, 7, 7, kNow + 60, true, kJoinBadTicket},
      {"expired", 1, 7, 7, kNow - 1, false, kJoinExpired},
      {"wrong room", 1, 8, 7, kNow + 60, false, kJoinWrongRoom},
  };
  uint16_t port = 5000;
  for (const Case& c : cases) {
    MiniClient client(secrets_.publicKey, port++);
    Bytes t = Ticket(c.ticketUin, c.ticketRoom, c.expiry);
    // Flips bits inside the ticket so its MAC no longer checks.
    if (c.forge) t[40] ^= 0x55;
    const Bytes hello = client.Hello(c.askedRoom, t.data());
    Send(client, hello);
    auto sent = out_.Take();
    ASSERT_EQ(sent.size(), 1u) << c.name;
    // Every refusal reply is shorter than the hello that caused it.
    EXPECT_LT(sent[0].bytes.size(), hello.size()) << c.name;
    ServerMessage m;
    Bytes body;
    ASSERT_TRUE(client.Read(sent[0].bytes, &m, &body)) << c.name;
    EXPECT_EQ(m.code, c.expected) << c.name;
  }
  // A used ticket cannot serve a second client.
  MiniClient first(secrets_.publicKey, 6001), second(secrets_.publicKey, 6002);
  const Bytes t = Ticket(5, 9);
  Send(first, first.Hello(9, t.data()));
  Send(second, second.Hello(9, t.data()));
  auto sent = out_.Take();
  ASSERT_EQ(sent.size(), 2u);
  ServerMessage m;
  Bytes body;
  ASSERT_TRUE(second.Read(sent[1].bytes, &m, &body));
  // The second hello with the same ticket is refused as replayed.
  EXPECT_EQ(m.code, kJoinReplayed);
  // Junk and hellos that do not open get no answer and create nothing.
  Bytes junk(kHelloBytes, 0xAB);
  junk[0] = kHello;
  junk[1] = kVersion;
  junk[2] = junk[3] = 0;
  Send(first, junk);
  Send(first, Bytes{0x10, 1, 0});
  EXPECT_TRUE(out_.Take().empty());
  // Only the first client's session exists: refused hellos and junk created none.
  EXPECT_EQ(core_->SessionCount(), 1u);
}

TEST_F(ServerCoreTest, EnforcesRoomSizeRoomsPerMemberAndPacketRate) {
  limits_.maxMembersPerRoom = 2;
  limits_.maxRoomsPerMember = 1;
  limits_.packetsPerSecond = 5;
  Start();
  MiniClient a(secrets_.publicKey, 1), b(secrets_.publicKey, 2), c(secrets_.publicKey, 3);
  ASSERT_EQ(Join(a, 1, 7), kJoinOk);
  ASSERT_EQ(Join(b, 2, 7), kJoinOk);
  // Room 7 holds two members, so the third join is refused.
  EXPECT_EQ(Join(c, 3, 7), kJoinRoomFull);
  out_.Take();
  // A second room for a: refused by the rooms-per-member limit.
  Bytes join(4);
  PutU32(join.data(), 8);
  const Bytes t = Ticket(1, 8);
  join.insert(join.end(), t.begin(), t.end());
  // Sent inside a's existing session, naming room 8 with a valid ticket.
  Send(a, a.Sealed(kJoin, join));
  std::vector<Bytes> bodies;
  auto toA = Received(a, &bodies);
  ASSERT_EQ(toA.size(), 1u);
  EXPECT_EQ(toA[0].code, kJoinTooManyRooms);
  // The bucket held 5 packets; the join and the ping used 2, so 3 of 10 get through.
  for (int i = 0; i < 10; ++i) Send(a, a.Data(7, "x"));
  EXPECT_EQ(core_->counters().forwarded.load(), 3u);
  EXPECT_EQ(core_->counters().dropRate.load(), 7u);
  clock_.Advance(1000);  // refilled
  Send(a, a.Data(7, "x"));
  // One second refills the bucket, so the next data is forwarded.
  EXPECT_EQ(core_->counters().forwarded.load(), 4u);
}

TEST_F(ServerCoreTest, SilentMemberIsDroppedAfterTenSecondsAndOthersAreTold) {
  Start();
  MiniClient a(secrets_.publicKey, 1), b(secrets_.publicKey, 2);
  ASSERT_EQ(Join(a, 1, 7), kJoinOk);
  ASSERT_EQ(Join(b, 2, 7), kJoinOk);
  out_.Take();
  // 9 s after joining, both are still members.
  clock_.Advance(9000);
  Send(a, a.Sealed(kPing, {}));  // a keeps alive, b stays silent
  core_->Tick(out_);
  EXPECT_EQ(core_->Members(7).size(), 2u);
  out_.Take();
  // b has now been silent for 10 s, while a's last packet is 1 s old. The next Tick removes b and
  // tells a.
  clock_.Advance(1000);
  core_->Tick(out_);
  EXPECT_EQ(core_->Members(7), std::vector<uint32_t>{1});
  std::vector<Bytes> bodies;
  auto toA = Received(a, &bodies);
  ASSERT_EQ(toA.size(), 1u);
  EXPECT_EQ(toA[0].type, kMember);
  EXPECT_EQ(toA[0].uin, 2u);
  EXPECT_EQ(toA[0].code, kMemberTimedOut);
  EXPECT_EQ(core_->counters().timeouts.load(), 1u);
  Send(b, b.Data(7, "late"));  // its session is gone
  EXPECT_EQ(core_->counters().dropUnknownSession.load(), 1u);
}

}  // namespace
