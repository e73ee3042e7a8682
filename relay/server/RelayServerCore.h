// The relay server's core: handshakes, sessions, rooms, forwarding, limits and counters,
// with no sockets of its own. RelayUdpServer (RelayUdpServer.h) feeds it datagrams; tests
// can also drive it directly.
//
// Contract:
// - One thread (the server loop, or the test) calls OnDatagram and Tick; the core is not
//   thread-safe except for counters(), whose fields are atomics any thread may read.
// - Time: the monotonic clock given at construction (ManualClock in tests) decides
//   keepalive timeouts and rate limits; `wallSeconds` (Unix seconds) decides ticket expiry.
// - Nothing blocks and nothing allocates per forwarded packet in steady state; state grows
//   only for sources that presented a valid ticket, and every table is capped by the limits.
// - Output goes to a RelayOutbox: the core writes each datagram into a buffer the outbox
//   lends it (kMaxDatagram bytes) and commits it with its destination.
// - Identity: forwarded media carry the Uin of the sender's session (from its ticket), never
//   a value the sender wrote. Media is forwarded only to addresses of sessions that proved
//   their address (the first authenticated datagram after the handshake).
// - An unauthenticated datagram is answered, if at all, by one datagram smaller than it.
#pragma once

#include "RelayProtocol.h"

#include <CommonDll/Clock.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

struct RelayEndpoint {
  uint32_t ip = 0;    // host order
  uint16_t port = 0;  // host order
  uint64_t Key() const { return (uint64_t{ip} << 16) | port; }
  bool operator==(const RelayEndpoint& o) const { return ip == o.ip && port == o.port; }
};

class RelayOutbox {
 public:
  virtual ~RelayOutbox() = default;
  // A buffer of relayproto::kMaxDatagram bytes, valid until Commit; never null.
  virtual uint8_t* Acquire() = 0;
  virtual void Commit(const RelayEndpoint& to, size_t length) = 0;
};

// Anything that consumes datagrams on the server loop (the core, or a plain forwarder).
class RelayDatagramHandler {
 public:
  virtual ~RelayDatagramHandler() = default;
  virtual void OnDatagram(const RelayEndpoint& from, const uint8_t* data, size_t length,
                          RelayOutbox& out) = 0;
  // Periodic work (timeouts); the loop calls it at least every 100 ms.
  virtual void Tick(RelayOutbox& out) = 0;
};

struct RelayServerLimits {
  uint32_t maxSessions = 1024;          // authenticated sessions, proven or not
  uint32_t maxUnprovenSessions = 128;   // sessions still waiting for their first datagram
  uint32_t maxMembersPerRoom = 32;
  uint32_t maxRoomsPerMember = 8;
  uint32_t packetsPerSecond = 500;      // per member, client -> server
  uint32_t bytesPerSecond = 512 * 1024; // per member, client -> server
  uint32_t handshakesPerSecond = 200;   // server-wide
  uint32_t maxTicketNonces = 65536;     // used ticket nonces remembered until expiry
  int64_t memberTimeoutMs = 10000;      // silence after which a member is dropped
  int64_t unprovenTimeoutMs = 5000;
  // Accept a client's offer of AES-256-GCM when this CPU has it; false keeps every session
  // on ChaCha20-Poly1305 (tests, comparisons).
  bool allowAesGcm = true;
};

struct RelayServerSecrets {
  relayproto::Key ticketKey{};  // HMAC key of join tickets
  relayproto::Key secretKey{};  // key-exchange secret key
  relayproto::Key publicKey{};  // its public key (derived)
};

struct RelayServerCounters {
  std::atomic<uint64_t> packetsIn{0};
  std::atomic<uint64_t> bytesIn{0};
  std::atomic<uint64_t> forwarded{0};       // media datagrams sent to members
  std::atomic<uint64_t> controlSent{0};     // every other datagram sent
  std::atomic<uint64_t> handshakes{0};      // sessions created
  std::atomic<uint64_t> joins{0};           // room joins granted
  std::atomic<uint64_t> sessions{0};        // sessions now (a gauge)
  std::atomic<uint64_t> aesGcmSessions{0};  // sessions created with AES-256-GCM
  std::atomic<uint64_t> timeouts{0};        // members dropped for silence
  // Drops by cause.
  std::atomic<uint64_t> dropMalformed{0};
  std::atomic<uint64_t> dropUnknownSession{0};
  std::atomic<uint64_t> dropAddressMismatch{0};
  std::atomic<uint64_t> dropAuth{0};
  std::atomic<uint64_t> dropReplay{0};
  std::atomic<uint64_t> dropRate{0};
  std::atomic<uint64_t> dropNotMember{0};
  std::atomic<uint64_t> dropHandshakeRate{0};
  std::atomic<uint64_t> refusedTickets{0};  // hellos and joins refused (any reason)
};

class RelayServerCore final : public RelayDatagramHandler {
 public:
  RelayServerCore(const RelayServerSecrets& secrets, const RelayServerLimits& limits,
                  IClock& clock, std::function<uint64_t()> wallSeconds);
  ~RelayServerCore() override;

  void OnDatagram(const RelayEndpoint& from, const uint8_t* data, size_t length,
                  RelayOutbox& out) override;
  void Tick(RelayOutbox& out) override;

  const RelayServerCounters& counters() const { return counters_; }
  size_t SessionCount() const { return sessions_.size(); }
  size_t RoomCount() const { return rooms_.size(); }
  // Uins of the proven members of a room (tests and diagnostics).
  std::vector<uint32_t> Members(uint32_t room) const;
  // One line with every counter, for the log.
  std::string CountersLine() const;

 private:
  struct Bucket {
    double tokens = 0;
    int64_t lastMs = 0;
    bool Take(double amount, double rate, double burst, int64_t now);
  };
  struct Session {
    uint32_t id = 0;
    uint32_t uin = 0;
    RelayEndpoint addr;
    relayproto::Key clientPublic{};
    // Session keys with the negotiated AEAD; the hello and the welcome use their keys with
    // ChaCha20-Poly1305.
    relayproto::Cipher rx, tx;
    uint64_t txCounter = 1;  // 0 is the welcome's
    relayproto::ReplayWindow window;
    bool proven = false;
    uint32_t pendingRoom = 0;  // joined once proven
    bool hasPendingRoom = false;
    int64_t createdMs = 0;
    int64_t lastHeardMs = 0;
    std::vector<uint32_t> rooms;
    Bucket packets, bytes;
  };
  struct NonceHash {
    size_t operator()(const std::array<uint8_t, 16>& n) const;
  };
  struct NonceUse {
    uint64_t expiry;
    uint32_t session;
    uint32_t room;
  };

  void OnHello(const RelayEndpoint& from, const uint8_t* data, size_t length, RelayOutbox& out);
  void OnSessionDatagram(const RelayEndpoint& from, const uint8_t* data, size_t length,
                         RelayOutbox& out);
  // Checks a ticket for (uin of the session or 0 for a hello, room); returns a JoinResult
  // and on success the ticket.
  uint8_t CheckTicket(const uint8_t* ticket, uint32_t room, uint32_t sessionUin,
                      relayproto::Ticket* parsed);
  void RememberNonce(const relayproto::Ticket& t, uint32_t session);
  uint8_t JoinRoom(Session& s, uint32_t room, RelayOutbox& out);
  void LeaveRoom(Session& s, uint32_t room, uint8_t event, RelayOutbox& out);
  void DropSession(uint32_t id, uint8_t event, RelayOutbox& out);
  void Forward(Session& from, const relayproto::ClientMessage& m, RelayOutbox& out);
  void SendSealed(Session& to, uint8_t type, const uint8_t* body, size_t length,
                  RelayOutbox& out);
  void SendRoomList(Session& to, uint32_t room, uint8_t result, RelayOutbox& out);
  void SendWelcome(const Session& s, uint32_t room, uint8_t result, RelayOutbox& out);
  uint32_t NewSessionId();

  RelayServerSecrets secrets_;
  RelayServerLimits limits_;
  IClock& clock_;
  std::function<uint64_t()> wallSeconds_;
  RelayServerCounters counters_;
  std::unordered_map<uint32_t, Session> sessions_;
  std::unordered_map<uint64_t, uint32_t> byAddress_;
  std::unordered_map<uint32_t, std::vector<uint32_t>> rooms_;  // room -> proven session ids
  std::unordered_map<std::array<uint8_t, 16>, NonceUse, NonceHash> nonces_;
  size_t unproven_ = 0;
  Bucket handshakeBucket_;
  int64_t lastNonceSweepMs_ = 0;
  int64_t lastTickMs_ = INT64_MIN / 2;
  std::vector<uint32_t> scratchIds_;
  uint8_t body_[relayproto::kMaxDatagram];
};
