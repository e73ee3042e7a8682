// The UDP relay back end. See Channel/UdpRelay.h and docs/relay-protocol.md.
#include <Channel/UdpRelay.h>

#include "RelayProtocol.h"

#include <CommonDll/AssertLogger.h>
#include <CommonDll/Clock.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace relayproto;

namespace {

// Registers this back end under the name "udp" in the back-end registry.
RelayBackendRegistrar g_registrar("udp", [] { return std::make_unique<UdpRelay>(); });

// Hellos and joins are resent every kResendMs, up to kMaxAttempts sends, so a silent relay fails a
// join about 5 s after the first send. Pings go out every kPingMs, and the session is dropped
// after kServerTimeoutMs with no authenticated datagram.
constexpr int64_t kResendMs = 500;
constexpr int kMaxAttempts = 10;
constexpr int64_t kPingMs = 2000;
constexpr int64_t kServerTimeoutMs = 10000;
// Number of datagrams read by each recvmmsg call.
constexpr int kBatch = 32;
// Marks observer callbacks in `running`. Listener ids count up from 1 and do not reach this value.
constexpr uint64_t kObserverId = ~uint64_t{0};

}  // namespace

// Host calls and the receive thread share this state under one mutex. Protocol work runs with the
// lock held and produces Actions, which Deliver then runs with the lock released.
struct UdpRelay::Impl {
  struct Listener {
    uint64_t id;
    uint32_t roomId;
    uint32_t uin;
    uint8_t logicId;
    bool isAudio;
    ILogicListener* listener;
    bool open;
  };
  // kWaitSession: no session yet, or the handshake is for another room; kJoining: a hello or join
  // has been sent; kJoined: the relay has confirmed the room.
  enum class Phase { kWaitSession, kJoining, kJoined };
  // The ticket is held only until the join is confirmed or fails, then wiped. members never holds
  // the local uin, and attempts counts sends of the current join.
  struct Room {
    Phase phase = Phase::kWaitSession;
    uint8_t ticket[kTicketBytes] = {};
    std::set<uint32_t> members;
    int64_t lastSendMs = 0;
    int attempts = 0;
  };
  // A room's media counters: updated without the lock; the entry itself never moves.
  struct Traffic {
    // One entry per room. Values are updated with relaxed atomics, so SendData can count outside
    // the lock.
    std::atomic<uint64_t> sent{0}, received{0}, drops{0};
  };
  enum class State { kNone, kHandshaking, kEstablished };
  enum class Kind { kOpen, kRecv, kClose, kRoomJoined, kMemberJoined, kMemberLeft, kRoomLost };
  // One deferred callback. For kRecv, data points into the receive thread's decrypt buffer and is
  // valid only until the next batch is decoded.
  struct Action {
    explicit Action(Kind k, uint64_t id = 0) : kind(k), listenerId(id) {}
    Kind kind;
    uint64_t listenerId;
    uint8_t code = 0;
    uint32_t room = 0;
    uint32_t uin = 0;
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    std::vector<uint32_t> members;
  };

  // Written by the constructor only.
  int fd = -1;
  int epoll = -1;
  // Wake writes to this eventfd so epoll_wait returns early when host calls queue callbacks or
  // shutdown begins.
  int wake = -1;
  std::thread thread;
  // Calls that wait for a callback compare against this id so they never wait on their own thread.
  std::thread::id threadId;
  std::atomic<bool> stopping{false};

  // Process-wide counters, read by GetStats without the lock.
  std::atomic<uint64_t> sent{0}, sendDropped{0}, received{0}, delivered{0}, dropForeign{0},
      dropMalformed{0}, dropAuth{0}, dropReplay{0};

  mutable std::mutex mutex;         // guards every field below
  std::condition_variable idle;     // signalled when `running` goes back to 0
  uint32_t serverIp = 0;
  uint16_t serverPort = 0;
  uint32_t localUin = 0;
  bool haveServerKey = false;
  Key serverKey{};
  std::map<uint32_t, std::vector<uint8_t>> tickets;  // room -> ticket of its next join
  State state = State::kNone;
  Key clientPublic{}, clientSecret{}, rx{}, tx{};  // rx/tx: the hello's and welcome's keys
  bool allowAesGcm = true;
  uint8_t offers = 0;        // AEAD offer bits of the current hello
  Cipher rxCipher, txCipher;  // the session's keys with the AEAD the welcome named
  uint32_t sessionId = 0;
  // Each sealed send takes the next value, starting from 1 in a new session; the hello is sealed
  // with 0.
  uint64_t txCounter = 0;
  // Replay window over counters received in the current session; it is reset at each handshake.
  ReplayWindow window;
  // Only one handshake runs at a time, and this is the room whose ticket rides in its hello.
  uint32_t helloRoom = 0;
  uint8_t hello[kHelloBytes] = {};
  int64_t helloSentMs = 0;
  int helloAttempts = 0;
  // Refreshed by every authenticated datagram; OnTimers drops the session when it grows too old.
  int64_t lastHeardMs = 0;
  int64_t lastPingMs = 0;
  std::map<uint32_t, Room> rooms;
  // Created by RegisterUDPChannel, never removed, so a Traffic stays valid for the back
  // end's life once the lock is released.
  std::map<uint32_t, std::unique_ptr<Traffic>> traffic;
  std::vector<Listener> listeners;
  uint64_t nextListenerId = 1;
  std::deque<Action> pending;  // callbacks caused by host calls, run by the receive thread
  uint64_t running = 0;        // listener id (or kObserverId) whose callback runs now
  IRelayMembershipObserver* observer = nullptr;

  // Key material and any tickets still held are wiped before the memory is freed.
  ~Impl() {
    Wipe(clientSecret.data(), kKeyBytes);
    Wipe(rx.data(), kKeyBytes);
    Wipe(tx.data(), kKeyBytes);
    for (auto& r : rooms) Wipe(r.second.ticket, kTicketBytes);
    for (auto& t : tickets) Wipe(t.second.data(), t.second.size());
  }

  // Adds 1 to the eventfd counter. A failed write is ignored; the 100 ms epoll timeout still picks
  // up pending work.
  void Wake() {
    const uint64_t one = 1;
    ssize_t ignored = ::write(wake, &one, sizeof one);
    (void)ignored;
  }

  // ---- sending (caller holds mutex; the socket never blocks) ----
  bool SendRaw(const uint8_t* data, size_t length) {
    // The address is rebuilt from the current config on each send. A short or failed send is only
    // counted; resends come from OnTimers.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(serverIp);
    a.sin_port = htons(serverPort);
    const ssize_t n = ::sendto(fd, data, length, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a),
                               sizeof a);
    if (n != static_cast<ssize_t>(length)) {
      sendDropped.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    sent.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  // Each call uses up a counter even if sealing or sending fails, so counters are never repeated.
  // Seal returning 0 means failure.
  bool SendSealed(uint8_t type, const uint8_t* body, size_t length) {
    uint8_t out[kMaxDatagram];
    const size_t n = Seal(txCipher, Header{type, sessionId, txCounter++}, body, length, out);
    return n != 0 && SendRaw(out, n);
  }

  // The body is the room id followed by the ticket, and the plaintext copy is wiped once sealed.
  // Each call counts an attempt and restarts the resend clock.
  void SendJoin(uint32_t roomId, Room& room, int64_t now) {
    uint8_t body[kJoinRequestBytes];
    PutU32(body, roomId);
    std::memcpy(body + 4, room.ticket, kTicketBytes);
    SendSealed(kJoin, body, sizeof body);
    Wipe(body, sizeof body);
    room.phase = Phase::kJoining;
    room.lastSendMs = now;
    ++room.attempts;
  }

  // Each handshake uses a fresh key pair. If key derivation fails, nothing is sent and the state
  // and room are left as they were. The replay window, counters and session id are reset, and the
  // hello bytes are kept so OnTimers can resend them unchanged.
  void StartHandshake(uint32_t roomId, Room& room, int64_t now) {
    NewKeyPair(&clientPublic, &clientSecret);
    if (!ClientSessionKeys(clientPublic, clientSecret, serverKey, &rx, &tx)) {
      g_Logger.LogAssert("UdpRelay: key exchange failed (bad relay public key?)\n");
      return;
    }
    window = ReplayWindow();
    txCounter = 1;  // 0 seals the hello
    sessionId = 0;
    offers = LocalAeadOffer(allowAesGcm);
    BuildHello(clientPublic, tx, offers, roomId, room.ticket, hello);
    state = State::kHandshaking;
    helloRoom = roomId;
    room.phase = Phase::kJoining;
    room.attempts = 1;
    room.lastSendMs = now;
    helloAttempts = 1;
    helloSentMs = now;
    lastHeardMs = now;
    SendRaw(hello, kHelloBytes);
  }

  // Starts a handshake for the first waiting room in room-id order; other waiting rooms keep
  // waiting for that session.
  void StartNextHandshake(int64_t now) {
    for (auto& r : rooms) {
      if (r.second.phase == Phase::kWaitSession) {
        StartHandshake(r.first, r.second, now);
        return;
      }
    }
  }

  // ---- callbacks (caller holds mutex; they run later on the receive thread) ----
  void OpenListener(Listener& l, std::vector<Action>& out) {
    if (l.open) return;
    l.open = true;
    out.push_back(Action(Kind::kOpen, l.id));
  }
  void Close(Listener& l, uint8_t reason, std::vector<Action>& out) {
    if (!l.open) return;
    l.open = false;
    Action a{Kind::kClose, l.id};
    a.code = reason;
    out.push_back(std::move(a));
  }
  // Closes every listener of the room, with reason passed to each OnLogicClose.
  void CloseRoom(uint32_t roomId, uint8_t reason, std::vector<Action>& out) {
    for (auto& l : listeners) {
      if (l.roomId == roomId) Close(l, reason, out);
    }
  }
  // Actions caused by host calls are not run on the calling thread. They go to pending, and the
  // receive thread is woken to run them.
  void QueueForHost(std::vector<Action>& actions) {
    if (actions.empty()) return;
    for (auto& a : actions) pending.push_back(std::move(a));
    Wake();
  }
  // Appends pending actions in order after those already collected.
  void TakePending(std::vector<Action>& out) {
    while (!pending.empty()) {
      out.push_back(std::move(pending.front()));
      pending.pop_front();
    }
  }

  // The room entry and its ticket are dropped, so a retry needs a new ticket and another
  // RegisterUDPChannel. The observer gets OnRoomJoined with the refusal code and no members;
  // listeners are not closed here.
  void FailRoom(uint32_t roomId, uint8_t code, std::vector<Action>& out) {
    auto it = rooms.find(roomId);
    if (it == rooms.end()) return;
    Wipe(it->second.ticket, kTicketBytes);
    rooms.erase(it);
    Action a{Kind::kRoomJoined};
    a.room = roomId;
    a.code = code;
    out.push_back(std::move(a));
    g_Logger.LogAssert("UdpRelay: join of room %u refused: %s\n", roomId, JoinResultName(code));
  }

  // For each room, its listeners close with kRemoteTimedOut and a kRoomLost is reported. All rooms
  // and tickets are then dropped and the state returns to kNone, so a rejoin needs new tickets and
  // a new handshake.
  void LoseSession(std::vector<Action>& out) {
    for (auto& r : rooms) {
      CloseRoom(r.first, LogicCloseReason::kRemoteTimedOut, out);
      Action a{Kind::kRoomLost};
      a.room = r.first;
      a.code = LogicCloseReason::kRemoteTimedOut;
      out.push_back(std::move(a));
      Wipe(r.second.ticket, kTicketBytes);
    }
    rooms.clear();
    state = State::kNone;
    g_Logger.LogAssert("UdpRelay: the relay stopped answering; rooms lost\n");
  }

  // ---- receiving (receive thread, caller holds mutex) ----
  void OnWelcome(const uint8_t* data, size_t length, int64_t now, uint8_t* body,
                 std::vector<Action>& out) {
    Header h;
    size_t bodyLength = 0;
    ServerMessage m;
    if (state != State::kHandshaking || !ParseHeader(data, length, &h)) {
      dropForeign.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (!window.Check(h.counter) || !relayproto::Open(rx, data, length, body, &bodyLength)) {
      dropAuth.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (!ParseServerMessage(kWelcome, body, bodyLength, &m) || m.room != helloRoom ||
        (m.aead == kAeadAes256Gcm && (offers & kOfferAes256Gcm) == 0)) {
      dropMalformed.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    window.Accept(h.counter);
    lastHeardMs = now;
    if (m.code != kJoinOk) {
      state = State::kNone;
      FailRoom(m.room, m.code, out);
      StartNextHandshake(now);
      return;
    }
    if (!rxCipher.Set(m.aead, rx) || !txCipher.Set(m.aead, tx)) {
      dropMalformed.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    state = State::kEstablished;
    sessionId = h.session;
    lastPingMs = now;
    // helloRoom is already kJoining through the hello's ticket, so only rooms still waiting get a
    // join here.
    SendSealed(kPing, nullptr, 0);  // proves our address; the relay then sends the room
    for (auto& r : rooms) {
      if (r.second.phase == Phase::kWaitSession) SendJoin(r.first, r.second, now);
    }
  }

  // Checks run in order: header, session, replay window, then authentication. The counter is
  // accepted and lastHeardMs refreshed before parsing, so any authenticated datagram keeps the
  // session alive. Messages for unknown rooms or the wrong phase are ignored without counting.
  void OnSession(const uint8_t* data, size_t length, int64_t now, uint8_t* body,
                 std::vector<Action>& out) {
    Header h;
    if (!ParseHeader(data, length, &h)) {
      dropMalformed.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (state != State::kEstablished || h.session != sessionId) {
      dropForeign.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (!window.Check(h.counter)) {
      dropReplay.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    size_t bodyLength = 0;
    if (!relayproto::Open(rxCipher, data, length, body, &bodyLength)) {
      dropAuth.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    window.Accept(h.counter);
    lastHeardMs = now;
    ServerMessage m;
    if (!ParseServerMessage(h.type, body, bodyLength, &m)) {
      dropMalformed.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    auto room = rooms.find(m.room);
    switch (m.type) {
      case kMedia: {
        if (room == rooms.end() || room->second.phase != Phase::kJoined) return;
        auto counters = traffic.find(m.room);
        if (counters != traffic.end()) {
          counters->second->received.fetch_add(1, std::memory_order_relaxed);
        }
        for (auto& l : listeners) {
          // Kind 1 means audio, matching the flag SendData writes. The payload is not copied; the
          // action points into body.
          if (l.open && l.roomId == m.room && l.uin == m.uin && l.isAudio == (m.kind == 1)) {
            Action a{Kind::kRecv, l.id};
            a.data = m.payload;
            a.length = static_cast<uint32_t>(m.payloadLength);
            out.push_back(std::move(a));
          }
        }
        break;
      }
      // The ticket is wiped once the room is confirmed, and the local uin is filtered from the
      // member list. Example: members {5, 9} with localUin 9 give members {5}, OnRoomJoined with
      // [5], and opens for listeners on uin 5.
      case kRoom: {
        if (room == rooms.end() || room->second.phase != Phase::kJoining) return;
        if (m.code != kJoinOk) {
          FailRoom(m.room, m.code, out);
          return;
        }
        Room& r = room->second;
        r.phase = Phase::kJoined;
        Wipe(r.ticket, kTicketBytes);
        Action a{Kind::kRoomJoined};
        a.room = m.room;
        for (uint16_t i = 0; i < m.count; ++i) {
          const uint32_t uin = GetU32(m.payload + 4 * i);
          if (uin == localUin) continue;
          r.members.insert(uin);
          a.members.push_back(uin);
        }
        out.push_back(std::move(a));
        for (auto& l : listeners) {
          if (l.roomId == m.room && r.members.count(l.uin) != 0) OpenListener(l, out);
        }
        break;
      }
      case kMember: {
        if (room == rooms.end() || room->second.phase != Phase::kJoined) return;
        Room& r = room->second;
        if (m.code == kMemberJoined) {
          // A repeated joined notice for the same member is ignored.
          if (!r.members.insert(m.uin).second) return;
          Action a{Kind::kMemberJoined};
          a.room = m.room;
          a.uin = m.uin;
          out.push_back(std::move(a));
          for (auto& l : listeners) {
            if (l.roomId == m.room && l.uin == m.uin) OpenListener(l, out);
          }
        } else {
          // Every code other than kMemberJoined counts as a departure and is passed on as the
          // close reason.
          if (r.members.erase(m.uin) == 0) return;
          Action a{Kind::kMemberLeft};
          a.room = m.room;
          a.uin = m.uin;
          a.code = m.code;
          out.push_back(std::move(a));
          for (auto& l : listeners) {
            if (l.roomId == m.room && l.uin == m.uin) Close(l, m.code, out);
          }
        }
        break;
      }
      default:  // kPong: lastHeardMs is all it brings
        break;
    }
  }

  // Hello resends run whenever a handshake is pending; after kMaxAttempts sends the room fails and
  // the next waiting room starts. Join resends, the timeout and pings run only while established.
  // The timeout is checked after join resends, and a lost session sends no ping.
  void OnTimers(int64_t now, std::vector<Action>& out) {
    if (state == State::kHandshaking && now - helloSentMs >= kResendMs) {
      if (helloAttempts >= kMaxAttempts) {
        state = State::kNone;
        FailRoom(helloRoom, kJoinNoAnswer, out);
        StartNextHandshake(now);
      } else {
        ++helloAttempts;
        helloSentMs = now;
        SendRaw(hello, kHelloBytes);
      }
    }
    if (state != State::kEstablished) return;
    // Failed rooms are collected first because FailRoom erases from rooms, which cannot happen
    // while rooms is being iterated.
    std::vector<uint32_t> failed;
    for (auto& r : rooms) {
      if (r.second.phase != Phase::kJoining || now - r.second.lastSendMs < kResendMs) continue;
      if (r.second.attempts >= kMaxAttempts) {
        failed.push_back(r.first);
      } else {
        SendJoin(r.first, r.second, now);
      }
    }
    for (uint32_t roomId : failed) FailRoom(roomId, kJoinNoAnswer, out);
    if (now - lastHeardMs >= kServerTimeoutMs) {
      LoseSession(out);
      return;
    }
    if (now - lastPingMs >= kPingMs) {
      lastPingMs = now;
      SendSealed(kPing, nullptr, 0);
    }
  }

  // ---- delivery (receive thread, no lock held) ----
  void Deliver(std::vector<Action>& actions) {
    std::unique_lock<std::mutex> lock(mutex);
    for (Action& a : actions) {
      ILogicListener* target = nullptr;
      IRelayMembershipObserver* watcher = nullptr;
      if (a.kind == Kind::kOpen || a.kind == Kind::kRecv || a.kind == Kind::kClose) {
        auto it = std::find_if(listeners.begin(), listeners.end(),
                               [&](const Listener& l) { return l.id == a.listenerId; });
        if (it == listeners.end()) continue;
        target = it->listener;
        running = a.listenerId;
      } else {
        if (observer == nullptr) continue;
        watcher = observer;
        running = kObserverId;
      }
      lock.unlock();
      switch (a.kind) {
        case Kind::kOpen: target->OnLogicOpen(); break;
        case Kind::kRecv:
          target->OnRecv(a.data, a.length);
          delivered.fetch_add(1, std::memory_order_relaxed);
          break;
        case Kind::kClose: target->OnLogicClose(a.code); break;
        case Kind::kRoomJoined:
          watcher->OnRoomJoined(a.room, a.code, a.members.data(), a.members.size());
          break;
        case Kind::kMemberJoined: watcher->OnMemberJoined(a.room, a.uin); break;
        case Kind::kMemberLeft: watcher->OnMemberLeft(a.room, a.uin, a.code); break;
        case Kind::kRoomLost: watcher->OnRoomLost(a.room, a.code); break;
      }
      lock.lock();
      running = 0;
      idle.notify_all();
    }
    actions.clear();
  }

  // Each pass waits up to 100 ms for the socket or a wake, drains at most 32 rounds of kBatch
  // datagrams (1024) so timers still run under a flood, then runs pending actions and timers.
  void Run() {
    std::vector<Action> actions;
    actions.reserve(256);
    // Each receive slot is 2048 bytes; a longer datagram comes back with MSG_TRUNC and is dropped
    // below.
    std::vector<uint8_t> buffers(kBatch * 2048);
    // Each datagram gets its own decrypt slot, so all kRecv actions of one batch point to separate
    // memory until Deliver runs.
    std::vector<uint8_t> plain(kBatch * kMaxDatagram);
    sockaddr_in addrs[kBatch];
    iovec iovs[kBatch];
    mmsghdr msgs[kBatch];
    while (!stopping.load(std::memory_order_acquire)) {
      epoll_event events[2];
      const int n = ::epoll_wait(epoll, events, 2, 100);
      for (int i = 0; i < n; ++i) {
        // Reading the eventfd resets it so it stops signalling; the wake only serves to end the
        // wait.
        if (events[i].data.fd == wake) {
          uint64_t value;
          ssize_t ignored = ::read(wake, &value, sizeof value);
          (void)ignored;
        }
      }
      for (int round = 0; round < 32; ++round) {
        for (int i = 0; i < kBatch; ++i) {
          iovs[i].iov_base = buffers.data() + i * 2048;
          iovs[i].iov_len = 2048;
          msgs[i].msg_hdr = msghdr{};
          msgs[i].msg_hdr.msg_name = &addrs[i];
          msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
          msgs[i].msg_hdr.msg_iov = &iovs[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
        }
        // Non-blocking, so got <= 0 (nothing queued or an error) ends draining for this pass.
        const int got = ::recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
        if (got <= 0) break;
        received.fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
        {
          std::lock_guard<std::mutex> lock(mutex);
          const int64_t now = Clock::Get().NowMs();
          for (int i = 0; i < got; ++i) {
            // Pending host actions are taken before each datagram, so they run before network
            // callbacks that came after them.
            TakePending(actions);  // host-caused callbacks first, in order
            const uint8_t* data = buffers.data() + i * 2048;
            const size_t length = msgs[i].msg_len;
            // Only non-empty, untruncated datagrams from the configured relay address and port go
            // on.
            if (ntohl(addrs[i].sin_addr.s_addr) != serverIp ||
                ntohs(addrs[i].sin_port) != serverPort ||
                (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0 || length == 0) {
              dropForeign.fetch_add(1, std::memory_order_relaxed);
              continue;
            }
            uint8_t* body = plain.data() + i * kMaxDatagram;
            // The first byte is the message type; welcomes are handled apart from session traffic.
            if (data[0] == kWelcome) {
              OnWelcome(data, length, now, body, actions);
            } else {
              OnSession(data, length, now, body, actions);
            }
          }
        }
        // Must run before the next round, because kRecv data points into buffers that the next
        // round reuses.
        Deliver(actions);
        // A short batch means the socket is drained.
        if (got < kBatch) break;
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        TakePending(actions);
        OnTimers(Clock::Get().NowMs(), actions);
      }
      Deliver(actions);
    }
  }
};

// The socket is bound to any address with port 0, so the system picks the port, and the receive
// buffer is raised to 1 MiB. The thread starts even if set-up failed; RegisterUDPChannel then
// refuses while fd is negative.
UdpRelay::UdpRelay() : impl_(std::make_unique<Impl>()) {
  CryptoInit();
  impl_->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  impl_->epoll = ::epoll_create1(EPOLL_CLOEXEC);
  impl_->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl_->fd >= 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(impl_->fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const int size = 1 << 20;
    ::setsockopt(impl_->fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  if (impl_->fd < 0 || impl_->epoll < 0 || impl_->wake < 0) {
    g_Logger.LogAssert("UdpRelay: socket set-up failed: %s\n", std::strerror(errno));
  } else {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = impl_->fd;
    ::epoll_ctl(impl_->epoll, EPOLL_CTL_ADD, impl_->fd, &ev);
    ev.data.fd = impl_->wake;
    ::epoll_ctl(impl_->epoll, EPOLL_CTL_ADD, impl_->wake, &ev);
  }
  impl_->thread = std::thread([this] { impl_->Run(); });
  impl_->threadId = impl_->thread.get_id();
}

// A bye is sent only while a session is established. Stopping plus a wake makes Run exit within
// one pass, and the join comes before closing the descriptors the thread uses.
UdpRelay::~UdpRelay() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->state == Impl::State::kEstablished) impl_->SendSealed(kBye, nullptr, 0);
  }
  impl_->stopping.store(true, std::memory_order_release);
  impl_->Wake();
  if (impl_->thread.joinable()) impl_->thread.join();
  if (impl_->fd >= 0) ::close(impl_->fd);
  if (impl_->epoll >= 0) ::close(impl_->epoll);
  if (impl_->wake >= 0) ::close(impl_->wake);
}

// a is the relay IPv4 address in host order, b the local uin and c the port; d is unused. The
// values apply to later sends and handshakes.
void UdpRelay::Config(uint32_t a, uint32_t b, uint16_t c, uint32_t /*d*/) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->serverIp = a;
  impl_->localUin = b;
  impl_->serverPort = c;
}

// Used by the next handshake; a session already in progress keeps its keys.
bool UdpRelay::SetServerPublicKey(const uint8_t* key, size_t length) {
  if (key == nullptr || length != kKeyBytes) return false;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::memcpy(impl_->serverKey.data(), key, kKeyBytes);
  impl_->haveServerKey = true;
  return true;
}

// One ticket is kept per room until RegisterUDPChannel uses it; a repeat call wipes the old one
// first.
bool UdpRelay::SetJoinTicket(uint32_t roomId, const uint8_t* ticket, size_t length) {
  if (ticket == nullptr || length != kTicketBytes) return false;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<uint8_t>& kept = impl_->tickets[roomId];
  if (!kept.empty()) Wipe(kept.data(), kept.size());
  kept.assign(ticket, ticket + length);
  return true;
}

// Once this returns, off the receive thread, no callback to the previous observer is running.
void UdpRelay::SetMembershipObserver(IRelayMembershipObserver* observer) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  impl_->observer = observer;
  if (std::this_thread::get_id() == impl_->threadId) return;
  impl_->idle.wait(lock, [&] { return impl_->running != kObserverId; });
}

// A room already tracked returns true with no action. Address, port, server key and a stored
// ticket are needed. The ticket moves into the room and the map copy is wiped. With no session, a
// handshake starts for this room; with a session, a join goes out now; during a handshake, the
// room waits for the welcome.
bool UdpRelay::RegisterUDPChannel(uint32_t roomId) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Impl& s = *impl_;
  if (s.rooms.count(roomId) != 0) return true;
  if (s.fd < 0 || s.serverIp == 0 || s.serverPort == 0 || !s.haveServerKey) {
    g_Logger.LogAssert("UdpRelay::RegisterUDPChannel room %u: relay address or key not set\n",
                       roomId);
    return false;
  }
  auto ticket = s.tickets.find(roomId);
  if (ticket == s.tickets.end()) {
    g_Logger.LogAssert("UdpRelay::RegisterUDPChannel room %u: no join ticket\n", roomId);
    return false;
  }
  Impl::Room& room = s.rooms[roomId];
  // Created once and never removed, even by UnregisterUDPChannel, so pointers taken by SendData
  // stay valid.
  if (s.traffic.count(roomId) == 0) s.traffic[roomId] = std::make_unique<Impl::Traffic>();
  std::memcpy(room.ticket, ticket->second.data(), kTicketBytes);
  Wipe(ticket->second.data(), ticket->second.size());
  s.tickets.erase(ticket);
  const int64_t now = Clock::Get().NowMs();
  if (s.state == Impl::State::kNone) {
    s.StartHandshake(roomId, room, now);
  } else if (s.state == Impl::State::kEstablished) {
    s.SendJoin(roomId, room, now);
  }
  g_Logger.LogAssert("UdpRelay::RegisterUDPChannel room %u: join requested\n", roomId);
  return true;
}

// A leave is sent only when the relay has heard of the room in this session. Listeners are closed
// with kLocalClosed through the receive thread, and they stay registered.
void UdpRelay::UnregisterUDPChannel(uint32_t roomId, bool /*leave*/) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Impl& s = *impl_;
  auto it = s.rooms.find(roomId);
  if (it == s.rooms.end()) return;
  if (s.state == Impl::State::kEstablished && it->second.phase != Impl::Phase::kWaitSession) {
    uint8_t body[4];
    PutU32(body, roomId);
    s.SendSealed(kLeave, body, sizeof body);
  }
  Wipe(it->second.ticket, kTicketBytes);
  s.rooms.erase(it);
  std::vector<Impl::Action> actions;
  s.CloseRoom(roomId, LogicCloseReason::kLocalClosed, actions);
  s.QueueForHost(actions);
}

// The room only needs to be registered, in any phase. The listener opens at once only if the room
// is joined and the member present; otherwise a kRoom or kMember message opens it later.
bool UdpRelay::RegisterLogicChannel(int64_t /*key*/, uint32_t roomId, uint32_t uin,
                                    ILogicListener* listener, uint8_t& logicId, bool isAudio) {
  if (listener == nullptr) return false;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Impl& s = *impl_;
  auto room = s.rooms.find(roomId);
  if (room == s.rooms.end()) {
    g_Logger.LogAssert("UdpRelay::RegisterLogicChannel room %u not registered\n", roomId);
    return false;
  }
  auto taken = [&](int id) {
    return std::any_of(s.listeners.begin(), s.listeners.end(),
                       [&](const Impl::Listener& l) { return l.roomId == roomId && l.logicId == id; });
  };
  int id = logicId;
  if (taken(id)) {
    id = -1;
    // Same lowest-free-id search as before; the loop stops at the first free id.
    for (int candidate = 0; candidate < 256 && id < 0; ++candidate) {
      if (!taken(candidate)) id = candidate;
    }
    if (id < 0) return false;
  }
  logicId = static_cast<uint8_t>(id);
  s.listeners.push_back(
      Impl::Listener{s.nextListenerId++, roomId, uin, logicId, isAudio, listener, false});
  if (room->second.phase == Impl::Phase::kJoined && room->second.members.count(uin) != 0) {
    std::vector<Impl::Action> actions;
    s.OpenListener(s.listeners.back(), actions);
    s.QueueForHost(actions);
  }
  return true;
}

// With wait false, or on the receive thread, this returns at once, and the listener's callback may
// still be running.
void UdpRelay::UnregisterLogicChannel(uint32_t roomId, uint32_t uin, uint8_t logicId,
                                      bool wait) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  Impl& s = *impl_;
  auto it = std::find_if(s.listeners.begin(), s.listeners.end(), [&](const Impl::Listener& l) {
    return l.roomId == roomId && l.uin == uin && l.logicId == logicId;
  });
  if (it == s.listeners.end()) return;
  const uint64_t id = it->id;
  s.listeners.erase(it);
  if (!wait || std::this_thread::get_id() == s.threadId) return;
  s.idle.wait(lock, [&] { return s.running != id; });
}

// The cipher and counter are copied under the lock; sealing and sendto run outside it. The copied
// cipher is wiped by its destructor. The body is a 4-byte room id, a kind byte (1 for audio) and
// the payload, so a 100-byte payload makes a 105-byte body.
bool UdpRelay::SendData(uint32_t roomId, const uint8_t* data, uint16_t length, bool isAudio) {
  if ((data == nullptr && length != 0) || length > kMaxMediaPayload) return false;
  Cipher cipher;  // wipes itself
  Header h{kData, 0, 0};
  Impl::Traffic* traffic = nullptr;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    Impl& s = *impl_;
    if (s.state != Impl::State::kEstablished) return false;
    auto room = s.rooms.find(roomId);
    if (room == s.rooms.end() || room->second.phase != Impl::Phase::kJoined) return false;
    auto counters = s.traffic.find(roomId);
    if (counters != s.traffic.end()) traffic = counters->second.get();
    cipher = s.txCipher;
    h.session = s.sessionId;
    h.counter = s.txCounter++;
  }
  // Sized for the largest payload allowed by the length check above.
  uint8_t body[5 + kMaxMediaPayload];
  PutU32(body, roomId);
  body[4] = isAudio ? 1 : 0;
  if (length != 0) std::memcpy(body + 5, data, length);
  uint8_t out[kMaxDatagram];
  const size_t n = Seal(cipher, h, body, 5 + size_t{length}, out);
  sockaddr_in a{};
  {
    // The address is read again under the lock, since Config may change it while sealing runs.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    a.sin_addr.s_addr = htonl(impl_->serverIp);
    a.sin_port = htons(impl_->serverPort);
  }
  a.sin_family = AF_INET;
  const ssize_t sentBytes =
      ::sendto(impl_->fd, out, n, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (sentBytes != static_cast<ssize_t>(n)) {
    impl_->sendDropped.fetch_add(1, std::memory_order_relaxed);
    if (traffic != nullptr) traffic->drops.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  impl_->sent.fetch_add(1, std::memory_order_relaxed);
  if (traffic != nullptr) traffic->sent.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// A room that was never registered reads as all zeros.
RelayTrafficStats UdpRelay::TrafficStats(uint32_t roomId) const {
  RelayTrafficStats stats;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto it = impl_->traffic.find(roomId);
  if (it == impl_->traffic.end()) return stats;
  stats.sentDatagrams = it->second->sent.load(std::memory_order_relaxed);
  stats.receivedDatagrams = it->second->received.load(std::memory_order_relaxed);
  stats.sendDrops = it->second->drops.load(std::memory_order_relaxed);
  return stats;
}

// Each counter is loaded separately, so the values can come from slightly different moments.
UdpRelay::Stats UdpRelay::GetStats() const {
  Stats st;
  st.sent = impl_->sent.load();
  st.sendDropped = impl_->sendDropped.load();
  st.received = impl_->received.load();
  st.delivered = impl_->delivered.load();
  st.dropForeign = impl_->dropForeign.load();
  st.dropMalformed = impl_->dropMalformed.load();
  st.dropAuth = impl_->dropAuth.load();
  st.dropReplay = impl_->dropReplay.load();
  return st;
}

// Changes only the offer of the next hello.
void UdpRelay::AllowAesGcm(bool allow) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->allowAesGcm = allow;
}

// False unless a session is established.
bool UdpRelay::UsesAesGcm() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->state == Impl::State::kEstablished && impl_->rxCipher.aead() == kAeadAes256Gcm;
}

bool UdpRelay::Joined(uint32_t roomId) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto it = impl_->rooms.find(roomId);
  return it != impl_->rooms.end() && it->second.phase == Impl::Phase::kJoined;
}

// Reports the port the system picked at bind; 0 if getsockname fails.
uint16_t UdpRelay::LocalPort() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(impl_->fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}
