// The "udp" back end against an in-process relay server on 127.0.0.1: joins, forwarding
// both ways between a client on AES-256-GCM (when this CPU has it) and one held to
// ChaCha20-Poly1305, open/close events and their reasons, member timeout on the server's manual
// clock, refused joins, foreign datagrams, and unregistering while packets arrive.
#include <Channel/InProcessRelay.h>
#include <Channel/RelayManger.h>
#include <Channel/RelayTicket.h>
#include <Channel/UdpRelay.h>

#include "RelayProtocol.h"
#include "RelayServerCore.h"
#include "RelayUdpServer.h"

#include <CommonDll/Clock.h>
#include <gtest/gtest.h>

#include "relay/GuardedListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The IPv4 loopback address in host byte order; it is converted with htonl only where a raw socket
// address is built.
constexpr uint32_t kLoopback = 0x7F000001u;
// Fixed wall time returned by the server core's wall-clock lambda, so ticket expiry is judged
// against it: Ticket defaults to kWallNow + 60, and the expired case uses kWallNow - 1.
constexpr uint64_t kWallNow = 1'700'000'000;

using Events = std::vector<std::string>;

// Polls `done` every 2 ms for up to 5 s of real time; the result says whether it came true.
bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 2500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last check after the final sleep catches a condition that became true during it; 2500
  // rounds of 2 ms give the 5 s limit.
  return done();
}

// Client threads call back into listeners and observers while the test thread reads them, so every
// access takes the mutex. Has works on a copy from Get and scans it without holding the lock.
class Recorder {
 public:
  void Add(std::string e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
  }
  Events Get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  bool Has(const std::string& e) const {
    auto all = Get();
    return std::find(all.begin(), all.end(), e) != all.end();
  }

 private:
  mutable std::mutex mutex_;
  Events events_;
};

// Each callback becomes one string, so a test can compare the whole sequence; close and notify
// append their numeric argument, as in "close:1".
class RecordingListener final : public ILogicListener, public Recorder {
 public:
  void OnLogicOpen() override { Add("open"); }
  void OnRecv(const uint8_t* data, uint32_t length) override {
    Add("recv:" + std::string(reinterpret_cast<const char*>(data), length));
  }
  void OnLogicClose(uint8_t reason) override { Add("close:" + std::to_string(reason)); }
  void OnLogicNotify(uint32_t value) override { Add("notify:" + std::to_string(value)); }
};

// Join results read "joined:room:result", then one ":uin" per member already present. For example,
// "joined:7:0:100" is result 0 with member 100 in the room.
class RecordingObserver final : public IRelayMembershipObserver, public Recorder {
 public:
  void OnRoomJoined(uint32_t room, uint8_t result, const uint32_t* members,
                    size_t count) override {
    std::string e = "joined:" + std::to_string(room) + ":" + std::to_string(result);
    for (size_t i = 0; i < count; ++i) {
      e += ':';  // appended apart: GCC 12 at -O3 flags ":" + to_string(...) (-Wrestrict)
      e += std::to_string(members[i]);
    }
    Add(e);
  }
  void OnMemberJoined(uint32_t room, uint32_t uin) override {
    Add("member+:" + std::to_string(room) + ":" + std::to_string(uin));
  }
  void OnMemberLeft(uint32_t room, uint32_t uin, uint8_t reason) override {
    Add("member-:" + std::to_string(room) + ":" + std::to_string(uin) + ":" +
        std::to_string(reason));
  }
  void OnRoomLost(uint32_t room, uint8_t reason) override {
    Add("lost:" + std::to_string(room) + ":" + std::to_string(reason));
  }
};

// Each test gets a fresh key pair and ticket key and a server bound to a free loopback port. The
// server runs Run on its own thread. Its time comes from serverClock_, and its wall time from
// kWallNow.
class UdpRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    relayproto::NewKeyPair(&secrets_.publicKey, &secrets_.secretKey);
    relayproto::RandomBytes(secrets_.ticketKey.data(), relayproto::kKeyBytes);
    limits_.packetsPerSecond = 10'000'000;  // the server's clock stands still in these tests
    limits_.bytesPerSecond = 4'000'000'000u;
    core_ = std::make_unique<RelayServerCore>(secrets_, limits_, serverClock_,
                                              [] { return kWallNow; });
    server_ = std::make_unique<RelayUdpServer>(*core_);
    std::string error;
    // Port 0 lets the system choose; Port() reports the chosen port to the clients. If this assert
    // fails, SetUp returns before the server thread starts.
    ASSERT_TRUE(server_->Bind(kLoopback, 0, &error)) << error;
    thread_ = std::thread([this] { server_->Run(); });
  }
  void TearDown() override {
    // Clients are destroyed while the server is still running. Stop must make Run return, or the
    // join below would block.
    clients_.clear();
    server_->Stop();
    thread_.join();
  }

  // The ticket ties uin, room and expiry together under secrets_.ticketKey, so the server can
  // check it. The refused-join cases change exactly one of these.
  std::vector<uint8_t> Ticket(uint32_t uin, uint32_t room, uint64_t expiry = kWallNow + 60) {
    std::vector<uint8_t> t(RelayTicket::kTicketBytes);
    RelayTicket::Mint(secrets_.ticketKey.data(), uin, room, expiry, t.data());
    return t;
  }
  // The vector owns each client through a unique_ptr, so the returned reference stays valid when
  // later pushes reallocate the vector.
  UdpRelay& Client(uint32_t uin, RecordingObserver* observer) {
    clients_.push_back(std::make_unique<UdpRelay>());
    UdpRelay& c = *clients_.back();
    c.Config(kLoopback, uin, server_->Port(), 0);
    c.SetServerPublicKey(secrets_.publicKey.data(), secrets_.publicKey.size());
    c.SetMembershipObserver(observer);
    return c;
  }
  RecordingObserver& NewObserver() {
    observers_.push_back(std::make_unique<RecordingObserver>());
    return *observers_.back();
  }
  bool Join(UdpRelay& c, uint32_t uin, uint32_t room) {
    auto t = Ticket(uin, room);
    // Short-circuit order: if either the ticket or the registration is refused, the wait is
    // skipped and Join returns false at once.
    return c.SetJoinTicket(room, t.data(), t.size()) && c.RegisterUDPChannel(room) &&
           WaitFor([&] { return c.Joined(room); });
  }
  static bool Send(UdpRelay& c, uint32_t room, const std::string& s, bool audio) {
    // The length is narrowed to uint16_t, which the short test strings fit.
    return c.SendData(room, reinterpret_cast<const uint8_t*>(s.data()),
                      static_cast<uint16_t>(s.size()), audio);
  }

  RelayServerSecrets secrets_;
  RelayServerLimits limits_;
  // Server time starts at 1000 and moves only through Advance; Advance(9000) is the "9 s" of the
  // timeout test.
  ManualClock serverClock_{1000};
  std::unique_ptr<RelayServerCore> core_;
  std::unique_ptr<RelayUdpServer> server_;
  std::thread thread_;
  // Observers outlive the clients that call them (members are destroyed in reverse order).
  std::vector<std::unique_ptr<RecordingObserver>> observers_;
  std::vector<std::unique_ptr<UdpRelay>> clients_;
};

TEST_F(UdpRelayTest, TwoClientsJoinForwardBothWaysAndLeave) {
  RecordingObserver& obsA = NewObserver();
  RecordingObserver& obsB = NewObserver();
  UdpRelay& a = Client(100, &obsA);
  UdpRelay& b = Client(200, &obsB);
  b.AllowAesGcm(false);  // a offers AES-256-GCM, b does not: the relay serves both
  RecordingListener aHearsB, aSeesB, bHearsA;
  uint8_t id1 = 3, id2 = 3, id3 = 3;
  // Registering before the room is joined is refused; id1 keeps the 3 the test asked for.
  ASSERT_FALSE(a.RegisterLogicChannel(0, 7, 200, &aHearsB, id1, true)) << "room not joined";
  ASSERT_TRUE(Join(a, 100, 7));
  ASSERT_TRUE(a.RegisterLogicChannel(0, 7, 200, &aHearsB, id1, true));
  // The last argument false makes this the video channel to peer 200. The requested id 3 is
  // already taken by the audio channel, so id2 comes back as 0.
  ASSERT_TRUE(a.RegisterLogicChannel(0, 7, 200, &aSeesB, id2, false));
  EXPECT_EQ(id1, 3);
  EXPECT_EQ(id2, 0) << "a taken id is replaced by the lowest free one";
  ASSERT_TRUE(Join(b, 200, 7));
  // a uses AES-256-GCM only where relayproto reports it available. The server then counts exactly
  // one AES session, since b refused it.
  EXPECT_EQ(a.UsesAesGcm(), relayproto::AesGcmAvailable());
  EXPECT_FALSE(b.UsesAesGcm());
  EXPECT_EQ(core_->counters().aesGcmSessions.load(), relayproto::AesGcmAvailable() ? 1u : 0u);
  ASSERT_TRUE(b.RegisterLogicChannel(0, 7, 100, &bHearsA, id3, true));
  // Sending starts only once both audio listeners have reported open.
  ASSERT_TRUE(WaitFor([&] { return aHearsB.Has("open") && bHearsA.Has("open"); }));

  ASSERT_TRUE(Send(a, 7, "a1", true));
  ASSERT_TRUE(Send(a, 7, "v1", false));  // video: b has no video listener for a
  ASSERT_TRUE(Send(b, 7, "b1", true));
  ASSERT_TRUE(Send(b, 7, "bv", false));
  ASSERT_TRUE(WaitFor([&] { return bHearsA.Has("recv:a1") && aSeesB.Has("recv:bv"); }));
  ASSERT_TRUE(WaitFor([&] { return aHearsB.Has("recv:b1"); }));

  // When b leaves, a's two listeners close with reason 1, and b's own listener closes with reason
  // 2. a's observer reports member 200 leaving with reason 1.
  b.UnregisterUDPChannel(7, true);
  ASSERT_TRUE(WaitFor([&] { return aHearsB.Has("close:1") && bHearsA.Has("close:2"); }));
  ASSERT_TRUE(WaitFor([&] { return obsA.Has("member-:7:200:1"); }));
  // The exact sequences show that "v1" reached nobody, because b has no video listener, and that
  // nothing arrives after close.
  EXPECT_EQ(aHearsB.Get(), (Events{"open", "recv:b1", "close:1"}));
  EXPECT_EQ(aSeesB.Get(), (Events{"open", "recv:bv", "close:1"}));
  EXPECT_EQ(bHearsA.Get(), (Events{"open", "recv:a1", "close:2"}));
  EXPECT_EQ(obsA.Get(), (Events{"joined:7:0", "member+:7:200", "member-:7:200:1"}));
  // b's observer holds only its own join, which listed member 100; b's own leaving adds no
  // observer event.
  EXPECT_EQ(obsB.Get(), (Events{"joined:7:0:100"}));
  EXPECT_FALSE(Send(b, 7, "gone", true)) << "not in the room any more";
  // The listeners are locals of this test, so they are unregistered before they go out of scope.
  a.UnregisterLogicChannel(7, 200, id1, true);
  a.UnregisterLogicChannel(7, 200, id2, true);
  b.UnregisterLogicChannel(7, 100, id3, true);
}

TEST_F(UdpRelayTest, SilentMemberTimesOutOnTheServerClock) {
  RecordingObserver& obsA = NewObserver();
  RecordingObserver& obsB = NewObserver();
  UdpRelay& a = Client(100, &obsA);
  UdpRelay& b = Client(200, &obsB);
  RecordingListener aHearsB;
  ASSERT_TRUE(Join(a, 100, 7));
  ASSERT_TRUE(Join(b, 200, 7));
  uint8_t id = 0;
  ASSERT_TRUE(a.RegisterLogicChannel(0, 7, 200, &aHearsB, id, true));
  ASSERT_TRUE(WaitFor([&] { return aHearsB.Has("open"); }));
  // Only a speaks after 9 s of server time: b's keepalives all carry the old time.
  serverClock_.Advance(9000);
  // Taking a snapshot first makes the wait prove that the server handled a's packet at the
  // advanced time. That refreshes only a.
  const uint64_t before = core_->counters().forwarded.load();
  ASSERT_TRUE(Send(a, 7, "still here", true));
  ASSERT_TRUE(WaitFor([&] { return core_->counters().forwarded.load() > before; }));
  // Server time is now 10.5 s past b's last refresh but only 1.5 s past a's. The timeout falls
  // between the two, so only b is dropped, with reason 3.
  serverClock_.Advance(1500);
  ASSERT_TRUE(WaitFor([&] { return aHearsB.Has("close:3"); }));
  EXPECT_TRUE(WaitFor([&] { return obsA.Has("member-:7:200:3"); }));
  // Exactly one timeout: a, which spoke at the advanced time, stays.
  EXPECT_EQ(core_->counters().timeouts.load(), 1u);
  a.UnregisterLogicChannel(7, 200, id, true);
}

TEST_F(UdpRelayTest, RefusedJoinsAreReported) {
  RecordingObserver& obs = NewObserver();
  UdpRelay& c = Client(100, &obs);
  struct Case {
    const char* name;
    uint32_t room;
    std::vector<uint8_t> ticket;
    uint8_t expected;
  };
  auto forged = Ticket(100, 21);
  // Flipping one bit leaves the ticket's length unchanged but makes it fail the server's check.
  forged[63] ^= 1;
  const auto used = Ticket(100, 24);
  {
    // A second client with the same uin spends `used` on room 24 and stays in that room, so
    // presenting the same ticket again counts as a replay. The braces only limit the scope of the
    // reference.
    UdpRelay& first = Client(100, &NewObserver());
    ASSERT_TRUE(first.SetJoinTicket(24, used.data(), used.size()));
    ASSERT_TRUE(first.RegisterUDPChannel(24));
    ASSERT_TRUE(WaitFor([&] { return first.Joined(24); }));
  }
  // Each case must produce the observer line "joined:room:code" with the expected refusal code,
  // and must leave c outside the room. "wrong room" presents a ticket for room 99 when joining
  // room 23.
  const Case cases[] = {
      {"forged", 21, forged, RelayTicket::kJoinBadTicket},
      {"expired", 22, Ticket(100, 22, kWallNow - 1), RelayTicket::kJoinExpired},
      {"wrong room", 23, Ticket(100, 99), RelayTicket::kJoinWrongRoom},
      {"replayed", 24, used, RelayTicket::kJoinReplayed},
  };
  for (const Case& k : cases) {
    ASSERT_TRUE(c.SetJoinTicket(k.room, k.ticket.data(), k.ticket.size())) << k.name;
    ASSERT_TRUE(c.RegisterUDPChannel(k.room)) << k.name;
    const std::string want =
        "joined:" + std::to_string(k.room) + ":" + std::to_string(k.expected);
    EXPECT_TRUE(WaitFor([&] { return obs.Has(want); })) << k.name;
    EXPECT_FALSE(c.Joined(k.room)) << k.name;
  }
  // The same refusals inside an established session (join of a further room).
  ASSERT_TRUE(Join(c, 100, 30));
  // A ticket for room 32 is presented for room 31. The refusal arrives with code 3, and c's
  // session for room 30 goes on.
  auto wrong = Ticket(100, 32);
  ASSERT_TRUE(c.SetJoinTicket(31, wrong.data(), wrong.size()));
  ASSERT_TRUE(c.RegisterUDPChannel(31));
  EXPECT_TRUE(WaitFor([&] { return obs.Has("joined:31:3"); }));
  uint8_t id = 0;
  RecordingListener l;
  // With no ticket set, RegisterUDPChannel fails at once. A logic channel in a room that was never
  // joined is refused too.
  EXPECT_FALSE(c.RegisterUDPChannel(33)) << "no ticket for that room";
  EXPECT_FALSE(c.RegisterLogicChannel(0, 33, 5, &l, id, true));
}

TEST_F(UdpRelayTest, ForeignDatagramsNeverReachAListener) {
  RecordingObserver& obs = NewObserver();
  UdpRelay& a = Client(100, &obs);
  // Both clients report to the same observer.
  UdpRelay& b = Client(200, &obs);
  ASSERT_TRUE(Join(a, 100, 7));
  ASSERT_TRUE(Join(b, 200, 7));
  RecordingListener aHearsB;
  uint8_t id = 0;
  ASSERT_TRUE(a.RegisterLogicChannel(0, 7, 200, &aHearsB, id, true));
  ASSERT_TRUE(WaitFor([&] { return aHearsB.Has("open"); }));
  // Datagrams shaped like media, from a socket that is not the relay.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(kLoopback);
  // Addressed straight to a's own port, so the datagrams bypass the relay.
  to.sin_port = htons(a.LocalPort());
  // Only the first two bytes follow the media header; the rest are zero.
  uint8_t fake[64] = {relayproto::kMedia, relayproto::kVersion};
  for (int i = 0; i < 5; ++i) {
    ::sendto(fd, fake, sizeof fake, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  ::close(fd);
  // a counts all five as foreign drops. dropAuth staying 0 below shows they were not counted as
  // authentication failures.
  ASSERT_TRUE(WaitFor([&] { return a.GetStats().dropForeign >= 5; }));
  ASSERT_TRUE(Send(b, 7, "real", true));
  ASSERT_TRUE(WaitFor([&] { return aHearsB.Has("recv:real"); }));
  // The listener's history shows no trace of the fake datagrams.
  EXPECT_EQ(aHearsB.Get(), (Events{"open", "recv:real"}));
  EXPECT_EQ(a.GetStats().dropAuth, 0u);
  a.UnregisterLogicChannel(7, 200, id, true);
}


TEST_F(UdpRelayTest, NoCallbackAfterUnregisterReturnsWhilePacketsArrive) {
  // No observer here: only listener callbacks matter.
  UdpRelay& a = Client(100, nullptr);
  UdpRelay& b = Client(200, nullptr);
  ASSERT_TRUE(Join(a, 100, 7));
  ASSERT_TRUE(Join(b, 200, 7));
  // Five rounds repeat the race between arriving packets and unregistering.
  for (int round = 0; round < 5; ++round) {
    auto listener = std::make_unique<GuardedListener>();
    uint8_t id = 0;
    ASSERT_TRUE(b.RegisterLogicChannel(0, 7, 100, listener.get(), id, true));
    std::atomic<bool> stop{false};
    // Floods room 7 from a until stopped, yielding every 64 sends. The 2'000'000 cap bounds the
    // loop if stop never comes.
    std::thread sender([&] {
      const uint8_t bytes[32] = {1, 2, 3};
      for (int i = 0; i < 2'000'000 && !stop.load(); ++i) {
        a.SendData(7, bytes, sizeof bytes, true);
        if (i % 64 == 0) std::this_thread::yield();
      }
    });
    // At least 10 deliveries make sure packets are still flowing when the unregister happens.
    ASSERT_TRUE(WaitFor([&] { return listener->received.load() >= 10; }));
    b.UnregisterLogicChannel(7, 100, id, true);
    // The flag is raised only after UnregisterLogicChannel has returned.
    listener->unregistered = true;
    // The count read here must not grow, and `late` must stay 0. Together these require that no
    // callback reaches the listener once unregistering has returned.
    const int seen = listener->received.load();
    stop = true;
    sender.join();
    EXPECT_EQ(listener->late.load(), 0);
    EXPECT_EQ(listener->received.load(), seen);
    listener.reset();  // destroyed right after unregistering, as the module does
  }
}

// Per-room media counters of both back ends, and RelayManger's view of them.
TEST_F(UdpRelayTest, TrafficStatsCountEachRoomsMediaInBothBackEnds) {
  // A match needs exact sent and received counts and no send drops.
  auto same = [](const RelayTrafficStats& s, uint64_t sent, uint64_t received) {
    return s.sentDatagrams == sent && s.receivedDatagrams == received && s.sendDrops == 0;
  };
  RecordingObserver& obsA = NewObserver();
  RecordingObserver& obsB = NewObserver();
  UdpRelay& a = Client(100, &obsA);
  UdpRelay& b = Client(200, &obsB);
  ASSERT_TRUE(Join(a, 100, 7));
  ASSERT_TRUE(Join(b, 200, 7));
  ASSERT_TRUE(Join(a, 100, 8));
  // In room 7, a sends 3 audio and 1 video datagram, 4 in all, and b receives all 4. b's single
  // send is a's 1 received.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Send(a, 7, "a" + std::to_string(i), true));
  ASSERT_TRUE(Send(a, 7, "video", false));
  ASSERT_TRUE(Send(a, 8, "alone", true));  // nobody else in room 8: nothing comes back
  ASSERT_TRUE(Send(b, 7, "b", true));
  // b has no listener: received datagrams are counted all the same.
  ASSERT_TRUE(WaitFor([&] { return same(b.TrafficStats(7), 1, 4); }));
  ASSERT_TRUE(WaitFor([&] { return same(a.TrafficStats(7), 4, 1); }));
  EXPECT_TRUE(same(a.TrafficStats(8), 1, 0));
  EXPECT_TRUE(same(a.TrafficStats(9), 0, 0)) << "unknown room";
  // b's counters survive leaving, and the refused send below adds nothing to them.
  b.UnregisterUDPChannel(7, true);
  EXPECT_FALSE(Send(b, 7, "gone", true));
  EXPECT_TRUE(same(b.TrafficStats(7), 1, 4)) << "kept after leaving; refused sends not counted";

  InProcessRelay local;
  // InProcessRelay runs with no network. Member 2000 is added by hand, with echo enabled.
  local.Config(0, 1000, 0, 0);
  ASSERT_TRUE(local.RegisterUDPChannel(5));
  local.AddRemoteMember(5, 2000);
  local.SetEcho(5, 2000, true);
  const uint8_t byte = 1;
  // Trace of the expected totals: the echoed send counts 1 sent and 1 received, and the injection
  // adds a second receive, giving (1, 2). The refused injection and the refused send count
  // nothing.
  ASSERT_TRUE(local.SendData(5, &byte, 1, true));  // echoed back: one in, one out
  ASSERT_TRUE(local.InjectFromRemote(5, 2000, true, &byte, 1));
  EXPECT_FALSE(local.InjectFromRemote(5, 3000, true, &byte, 1)) << "not a member";
  EXPECT_FALSE(local.SendData(6, &byte, 1, true)) << "not joined";
  EXPECT_TRUE(same(local.TrafficStats(5), 1, 2));
  EXPECT_TRUE(same(local.TrafficStats(6), 0, 0));

  // With no instance, the static TrafficStats reports zeros.
  EXPECT_TRUE(same(RelayManger::TrafficStats(5), 0, 0)) << "no back end running";
  ASSERT_TRUE(RelayManger::SelectBackend("inproc"));
  ASSERT_TRUE(RelayManger::Initialize(nullptr));
  RelayManger::Config(0, 1000, 0, 0);
  ASSERT_TRUE(RelayManger::Instance()->RegisterUDPChannel(5));
  ASSERT_TRUE(RelayManger::Instance()->SendData(5, &byte, 1, true));
  // Through the manager, the inproc back end has no remote member or echo here: 1 sent, 0
  // received.
  EXPECT_TRUE(same(RelayManger::TrafficStats(5), 1, 0));
  RelayManger::DestroyInstance();
}

TEST_F(UdpRelayTest, RelayMangerCarriesHostCallsIntoTheUdpBackend) {
  // The observer lives on the stack, so it is detached at 391 before the instance is destroyed.
  RecordingObserver obs;
  ASSERT_TRUE(RelayManger::SelectBackend("udp"));
  RelayManger::Config(kLoopback, 300, server_->Port(), 0);
  // A 31-byte key is refused and a 32-byte key accepted.
  EXPECT_FALSE(RelayManger::SetServerPublicKey(secrets_.publicKey.data(), 31));
  ASSERT_TRUE(RelayManger::SetServerPublicKey(secrets_.publicKey.data(), 32));
  auto t = Ticket(300, 11);
  ASSERT_TRUE(RelayManger::SetJoinTicket(11, t.data(), t.size()));  // before Initialize: kept
  RelayManger::SetMembershipObserver(&obs);
  ASSERT_TRUE(RelayManger::Initialize(nullptr));
  // The ticket stored before Initialize is what lets this join succeed.
  EXPECT_TRUE(RelayManger::Instance()->RegisterUDPChannel(11));
  EXPECT_TRUE(WaitFor([&] { return obs.Has("joined:11:0"); }));
  EXPECT_EQ(core_->counters().joins.load(), 1u);
  RelayManger::SetMembershipObserver(nullptr);
  RelayManger::DestroyInstance();  // says goodbye: the relay drops the member
  // Sessions returning to 0 shows that the server dropped the member.
  EXPECT_TRUE(WaitFor([&] { return core_->counters().sessions.load() == 0; }));
  // The selection is left on "inproc" after this test.
  ASSERT_TRUE(RelayManger::SelectBackend("inproc"));
}

}  // namespace
