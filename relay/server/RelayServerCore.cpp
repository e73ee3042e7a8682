// The relay server's core. See RelayServerCore.h and docs/relay-protocol.md.
#include "RelayServerCore.h"

#include <CommonDll/AssertLogger.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

using namespace relayproto;

namespace {
// Client message types are the contiguous range kData..kBye. kHello takes a separate path, and
// server-to-client types are refused here.
bool IsClientType(uint8_t type) { return type >= kData && type <= kBye; }
}  // namespace

// Refills the bucket in proportion to the elapsed milliseconds, capped at burst, then spends
// amount only if enough tokens are there. For example, rate 50 and 100 ms elapsed add 5 tokens.
// When the clock has not moved forward there is no refill, and lastMs stays put.
bool RelayServerCore::Bucket::Take(double amount, double rate, double burst, int64_t now) {
  if (now > lastMs) {
    tokens = std::min(burst, tokens + static_cast<double>(now - lastMs) * rate / 1000.0);
    lastMs = now;
  }
  if (tokens < amount) return false;
  tokens -= amount;
  return true;
}

size_t RelayServerCore::NonceHash::operator()(const std::array<uint8_t, 16>& n) const {
  // Ticket nonces are random bytes minted with the secret: their first 8 bytes hash well.
  uint64_t v = 0;
  // Folds the first 8 nonce bytes big-endian and mixes high bits into low ones. The remaining 8
  // bytes are left out of the hash.
  for (int i = 0; i < 8; ++i) v = (v << 8) | n[i];
  return static_cast<size_t>(v ^ (v >> 29));
}

RelayServerCore::RelayServerCore(const RelayServerSecrets& secrets,
                                 const RelayServerLimits& limits, IClock& clock,
                                 std::function<uint64_t()> wallSeconds)
    : secrets_(secrets), limits_(limits), clock_(clock), wallSeconds_(std::move(wallSeconds)) {
  CryptoInit();
  // Filling the bucket to handshakesPerSecond lets a full second's worth of hellos through right
  // after start.
  handshakeBucket_.tokens = limits_.handshakesPerSecond;
  handshakeBucket_.lastMs = clock_.NowMs();
  lastNonceSweepMs_ = clock_.NowMs();
}

RelayServerCore::~RelayServerCore() {
  // Zeroes the copied secrets, including the server secret key and ticket key, when the core is
  // destroyed.
  Wipe(&secrets_, sizeof secrets_);
}

std::vector<uint32_t> RelayServerCore::Members(uint32_t room) const {
  std::vector<uint32_t> uins;
  auto it = rooms_.find(room);
  if (it == rooms_.end()) return uins;
  // at() relies on the invariant that every id listed in rooms_ is a live session. DropSession
  // removes a session from all its rooms before erasing it.
  for (uint32_t id : it->second) uins.push_back(sessions_.at(id).uin);
  std::sort(uins.begin(), uins.end());
  return uins;
}

std::string RelayServerCore::CountersLine() const {
  const RelayServerCounters& c = counters_;
  char line[512];
  // The counters are read one by one with plain loads, so the line is not one atomic snapshot.
  // snprintf truncates anything past 511 characters.
  std::snprintf(line, sizeof line,
                "in=%" PRIu64 " bytesIn=%" PRIu64 " forwarded=%" PRIu64 " control=%" PRIu64
                " sessions=%" PRIu64 " handshakes=%" PRIu64 " aesGcm=%" PRIu64 " joins=%" PRIu64 " timeouts=%" PRIu64
                " drop{malformed=%" PRIu64 " unknownSession=%" PRIu64 " address=%" PRIu64
                " auth=%" PRIu64 " replay=%" PRIu64 " rate=%" PRIu64 " notMember=%" PRIu64
                " handshakeRate=%" PRIu64 "} refusedTickets=%" PRIu64,
                c.packetsIn.load(), c.bytesIn.load(), c.forwarded.load(), c.controlSent.load(),
                c.sessions.load(), c.handshakes.load(), c.aesGcmSessions.load(), c.joins.load(), c.timeouts.load(),
                c.dropMalformed.load(), c.dropUnknownSession.load(),
                c.dropAddressMismatch.load(), c.dropAuth.load(), c.dropReplay.load(),
                c.dropRate.load(), c.dropNotMember.load(), c.dropHandshakeRate.load(),
                c.refusedTickets.load());
  return line;
}

void RelayServerCore::OnDatagram(const RelayEndpoint& from, const uint8_t* data, size_t length,
                                 RelayOutbox& out) {
  // Every datagram is counted, including ones dropped afterwards.
  counters_.packetsIn.fetch_add(1, std::memory_order_relaxed);
  counters_.bytesIn.fetch_add(length, std::memory_order_relaxed);
  if (data == nullptr || length == 0) {
    counters_.dropMalformed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (data[0] == kHello) {
    OnHello(from, data, length, out);
  } else {
    OnSessionDatagram(from, data, length, out);
  }
}

// A session id must be nonzero and unused. Zero is what refused welcomes carry. The
// AV_RELAY_FUZZING branch returns the lowest free id starting at 1.
uint32_t RelayServerCore::NewSessionId() {
#ifdef AV_RELAY_FUZZING
  // Predictable ids, so fuzz inputs can address the sessions they created.
  for (uint32_t id = 1;; ++id) {
    if (sessions_.count(id) == 0) return id;
  }
#endif
  for (;;) {
    uint8_t bytes[4];
    RandomBytes(bytes, sizeof bytes);
    const uint32_t id = GetU32(bytes);
    if (id != 0 && sessions_.count(id) == 0) return id;
  }
}

// Checks run in a fixed order. The MAC comes first, so no field of an unsigned ticket is trusted.
// sessionUin 0 (hello) accepts any Uin, while a kJoin must carry the session's own Uin. A ticket
// is still valid in its expiry second. The nonce is only looked up here; callers record it after
// success.
uint8_t RelayServerCore::CheckTicket(const uint8_t* ticket, uint32_t room, uint32_t sessionUin,
                                     Ticket* parsed) {
  if (!TicketMacValid(secrets_.ticketKey, ticket)) return kJoinBadTicket;
  ParseTicket(ticket, parsed);
  if (sessionUin != 0 && parsed->uin != sessionUin) return kJoinBadTicket;
  if (parsed->room != room) return kJoinWrongRoom;
  if (parsed->expiry < wallSeconds_()) return kJoinExpired;
  if (nonces_.count(parsed->nonce) != 0) return kJoinReplayed;
  return kJoinOk;
}

// The expiry is stored with the nonce so the sweeps in Tick and OnHello can forget it once the
// ticket could no longer be accepted anyway.
void RelayServerCore::RememberNonce(const Ticket& t, uint32_t session) {
  nonces_[t.nonce] = NonceUse{t.expiry, session, t.room};
}

void RelayServerCore::SendWelcome(const Session& s, uint32_t room, uint8_t result,
                                  RelayOutbox& out) {
  uint8_t body[6];
  PutU32(body, room);
  body[4] = result;
  body[5] = s.tx.aead();
  uint8_t* buffer = out.Acquire();
  // The welcome always uses the Key overload, so it is ChaCha20-Poly1305 even when body[5]
  // announces AES-256-GCM, and it always uses counter 0. The session id goes out only on success;
  // refusals carry 0.
  const size_t n = Seal(s.tx.key(), Header{kWelcome, result == kJoinOk ? s.id : 0, 0}, body,
                        sizeof body, buffer);
  out.Commit(s.addr, n);
  counters_.controlSent.fetch_add(1, std::memory_order_relaxed);
}

// The cheap steps come before the expensive ones. The clear part is parsed before rate limiting,
// and rate limiting comes before the key exchange and the AEAD open. A refused ticket gets a
// welcome sealed with the probe's keys, and no session is kept.
void RelayServerCore::OnHello(const RelayEndpoint& from, const uint8_t* data, size_t length,
                              RelayOutbox& out) {
  Session probe;
  uint8_t offers = 0;
  if (!ParseHelloClear(data, length, &probe.clientPublic, &offers)) {
    counters_.dropMalformed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const int64_t now = clock_.NowMs();
  if (!handshakeBucket_.Take(1, limits_.handshakesPerSecond, limits_.handshakesPerSecond, now)) {
    counters_.dropHandshakeRate.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  uint32_t room = 0;
  uint8_t ticket[kTicketBytes];
  Key rx{}, tx{};
  const bool opened =
      ServerSessionKeys(secrets_.publicKey, secrets_.secretKey, probe.clientPublic, &rx, &tx) &&
      OpenHello(rx, data, length, &room, ticket);
  const uint8_t aead = ChooseAead(offers, limits_.allowAesGcm);
  // Both directions get the same chosen AEAD. The raw keys are wiped right after, because the
  // ciphers now hold their own copies.
  const bool keyed = opened && probe.rx.Set(aead, rx) && probe.tx.Set(aead, tx);
  Wipe(rx.data(), kKeyBytes);
  Wipe(tx.data(), kKeyBytes);
  if (!keyed) {
    counters_.dropAuth.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  probe.addr = from;
  auto existing = byAddress_.find(from.Key());
  if (existing != byAddress_.end()) {
    Session& s = sessions_.at(existing->second);
    // The same address with the same client key is a retransmitted hello. The pending room is
    // reused if the first datagram has not arrived yet, and no new session or nonce is created.
    if (s.clientPublic == probe.clientPublic) {
      // A retransmitted hello: the welcome was lost. Answer it again, unchanged.
      SendWelcome(s, s.hasPendingRoom ? s.pendingRoom : room, kJoinOk, out);
      return;
    }
  }
  Ticket t;
  uint8_t result = CheckTicket(ticket, room, 0, &t);
  if (result == kJoinOk) {
    // Expired nonces are swept only when the table is full, so that a full table refuses the hello
    // only after stale entries are gone.
    if (nonces_.size() >= limits_.maxTicketNonces) {
      const uint64_t wall = wallSeconds_();
      std::erase_if(nonces_, [&](const auto& e) { return e.second.expiry < wall; });
    }
    if (sessions_.size() >= limits_.maxSessions || unproven_ >= limits_.maxUnprovenSessions ||
        nonces_.size() >= limits_.maxTicketNonces) {
      result = kJoinServerFull;
    }
  }
  if (result != kJoinOk) {
    counters_.refusedTickets.fetch_add(1, std::memory_order_relaxed);
    SendWelcome(probe, room, result, out);
    return;
  }
  // An older session at this address with a different key is replaced only after the new hello
  // passed every check.
  if (existing != byAddress_.end()) DropSession(existing->second, kMemberLeft, out);

  const uint32_t id = NewSessionId();
  Session& s = sessions_[id];
  // The new session starts unproven, with its room pending. The join waits until a sealed datagram
  // shows the client holds the keys. Its buckets start full.
  s = probe;
  s.id = id;
  s.uin = t.uin;
  s.pendingRoom = room;
  s.hasPendingRoom = true;
  s.createdMs = now;
  s.lastHeardMs = now;
  s.packets.tokens = limits_.packetsPerSecond;
  s.packets.lastMs = now;
  s.bytes.tokens = limits_.bytesPerSecond;
  s.bytes.lastMs = now;
  byAddress_[from.Key()] = id;
  ++unproven_;
  // The nonce is recorded right away, so the same ticket cannot open a second session.
  RememberNonce(t, id);
  counters_.handshakes.fetch_add(1, std::memory_order_relaxed);
  if (aead == kAeadAes256Gcm) counters_.aesGcmSessions.fetch_add(1, std::memory_order_relaxed);
  counters_.sessions.fetch_add(1, std::memory_order_relaxed);
  SendWelcome(s, room, kJoinOk, out);
}

void RelayServerCore::OnSessionDatagram(const RelayEndpoint& from, const uint8_t* data,
                                        size_t length, RelayOutbox& out) {
  Header h;
  if (!ParseHeader(data, length, &h) || !IsClientType(h.type)) {
    counters_.dropMalformed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  auto it = sessions_.find(h.session);
  if (it == sessions_.end()) {
    counters_.dropUnknownSession.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  Session& s = it->second;
  if (!(s.addr == from)) {
    counters_.dropAddressMismatch.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // The window is checked before Open as a cheap filter. Accept runs only after Open succeeds, so
  // forged datagrams cannot advance the window.
  if (!s.window.Check(h.counter)) {
    counters_.dropReplay.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  size_t bodyLength = 0;
  if (!Open(s.rx, data, length, body_, &bodyLength)) {
    counters_.dropAuth.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  s.window.Accept(h.counter);
  const int64_t now = clock_.NowMs();
  s.lastHeardMs = now;
  // The first authentic datagram proves the session and performs the join deferred from the hello.
  // This happens even if the rate limit below then drops that datagram.
  if (!s.proven) {
    s.proven = true;
    --unproven_;
    if (s.hasPendingRoom) {
      s.hasPendingRoom = false;
      JoinRoom(s, s.pendingRoom, out);
    }
  }
  // The byte bucket is charged the whole datagram length, including the header and tag, not just
  // the payload.
  if (!s.packets.Take(1, limits_.packetsPerSecond, limits_.packetsPerSecond, now) ||
      !s.bytes.Take(static_cast<double>(length), limits_.bytesPerSecond, limits_.bytesPerSecond,
                    now)) {
    counters_.dropRate.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  ClientMessage m;
  if (!ParseClientMessage(h.type, body_, bodyLength, &m)) {
    counters_.dropMalformed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  switch (m.type) {
    case kData:
      Forward(s, m, out);
      break;
    case kJoin: {
      // Joining a room the session is already in counts as a retransmission, and the room list is
      // sent again as the answer.
      if (std::find(s.rooms.begin(), s.rooms.end(), m.room) != s.rooms.end()) {
        SendRoomList(s, m.room, kJoinOk, out);  // a retransmitted join
        break;
      }
      Ticket t;
      const uint8_t result = CheckTicket(m.ticket, m.room, s.uin, &t);
      if (result != kJoinOk) {
        counters_.refusedTickets.fetch_add(1, std::memory_order_relaxed);
        SendRoomList(s, m.room, result, out);
        break;
      }
      // The nonce is recorded only when the join succeeds, so a ticket refused as room full or too
      // many rooms can be used again.
      if (JoinRoom(s, m.room, out) == kJoinOk) RememberNonce(t, s.id);
      break;
    }
    case kLeave:
      if (std::find(s.rooms.begin(), s.rooms.end(), m.room) != s.rooms.end()) {
        LeaveRoom(s, m.room, kMemberLeft, out);
      }
      break;
    case kPing:
      SendSealed(s, kPong, nullptr, 0, out);
      break;
    case kBye:
      // DropSession erases s, so nothing may touch s after this call.
      DropSession(s.id, kMemberLeft, out);
      break;
    default:
      break;
  }
}

void RelayServerCore::SendSealed(Session& to, uint8_t type, const uint8_t* body, size_t length,
                                 RelayOutbox& out) {
  uint8_t* buffer = out.Acquire();
  // The post-increment gives every outgoing sealed datagram of the session its own nonce counter.
  // The counter advances even when Seal returns 0.
  const size_t n = Seal(to.tx, Header{type, to.id, to.txCounter++}, body, length, buffer);
  if (n != 0) out.Commit(to.addr, n);
}

void RelayServerCore::SendRoomList(Session& to, uint32_t room, uint8_t result,
                                   RelayOutbox& out) {
  // There is room for 256 Uins. The recipient is left out, and ids past 256 are skipped. For
  // example, a room holding the recipient and two others gives count 2 and a 15-byte body.
  // Refusals always carry count 0.
  uint8_t body[7 + 4 * 256];
  PutU32(body, room);
  body[4] = result;
  uint16_t count = 0;
  auto it = rooms_.find(room);
  if (result == kJoinOk && it != rooms_.end()) {
    for (uint32_t id : it->second) {
      if (id == to.id || count == 256) continue;
      PutU32(body + 7 + 4 * count, sessions_.at(id).uin);
      ++count;
    }
  }
  PutU16(body + 5, count);
  SendSealed(to, kRoom, body, 7 + 4 * size_t{count}, out);
  counters_.controlSent.fetch_add(1, std::memory_order_relaxed);
}

uint8_t RelayServerCore::JoinRoom(Session& s, uint32_t room, RelayOutbox& out) {
  uint8_t result = kJoinOk;
  // Room capacity is capped at 256 so a full room list always fits SendRoomList's buffer.
  if (s.rooms.size() >= limits_.maxRoomsPerMember) {
    result = kJoinTooManyRooms;
  } else {
    auto it = rooms_.find(room);
    const size_t present = it == rooms_.end() ? 0 : it->second.size();
    if (present >= std::min<uint32_t>(limits_.maxMembersPerRoom, 256)) result = kJoinRoomFull;
  }
  if (result != kJoinOk) {
    SendRoomList(s, room, result, out);
    return result;
  }
  std::vector<uint32_t>& members = rooms_[room];
  // The existing members are notified before the new session is appended, so it gets no kMember
  // about itself.
  SendRoomList(s, room, kJoinOk, out);  // lists the others, before s is added
  uint8_t body[9];
  PutU32(body, room);
  PutU32(body + 4, s.uin);
  body[8] = kMemberJoined;
  for (uint32_t id : members) {
    SendSealed(sessions_.at(id), kMember, body, sizeof body, out);
    counters_.controlSent.fetch_add(1, std::memory_order_relaxed);
  }
  members.push_back(s.id);
  s.rooms.push_back(room);
  counters_.joins.fetch_add(1, std::memory_order_relaxed);
  return kJoinOk;
}

void RelayServerCore::LeaveRoom(Session& s, uint32_t room, uint8_t event, RelayOutbox& out) {
  // The room is removed from the session first. That lets DropSession's loop end even if the room
  // is missing from rooms_.
  std::erase(s.rooms, room);
  auto it = rooms_.find(room);
  if (it == rooms_.end()) return;
  std::erase(it->second, s.id);
  uint8_t body[9];
  PutU32(body, room);
  PutU32(body + 4, s.uin);
  body[8] = event;
  for (uint32_t id : it->second) {
    SendSealed(sessions_.at(id), kMember, body, sizeof body, out);
    counters_.controlSent.fetch_add(1, std::memory_order_relaxed);
  }
  // Empty rooms are erased, so rooms_ never keeps an empty member list.
  if (it->second.empty()) rooms_.erase(it);
}

void RelayServerCore::DropSession(uint32_t id, uint8_t event, RelayOutbox& out) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  Session& s = it->second;
  while (!s.rooms.empty()) LeaveRoom(s, s.rooms.back(), event, out);
  auto addr = byAddress_.find(s.addr.Key());
  // The address entry is erased only if it still maps to this session.
  if (addr != byAddress_.end() && addr->second == id) byAddress_.erase(addr);
  if (!s.proven) --unproven_;
  // The session keys are wiped before the map entry is destroyed.
  s.rx.Clear();
  s.tx.Clear();
  sessions_.erase(it);
  counters_.sessions.fetch_sub(1, std::memory_order_relaxed);
}

void RelayServerCore::Forward(Session& from, const ClientMessage& m, RelayOutbox& out) {
  auto room = rooms_.find(m.room);
  if (room == rooms_.end() ||
      std::find(from.rooms.begin(), from.rooms.end(), m.room) == from.rooms.end()) {
    counters_.dropNotMember.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // The media body: room, the session's Uin (never the sender's claim), kind, payload.
  uint8_t media[9 + kMaxMediaPayload];
  PutU32(media, m.room);
  PutU32(media + 4, from.uin);
  media[8] = m.kind;
  // ParseClientMessage caps the payload at 1400 bytes, so the media body is at most 1409 bytes and
  // seals to 16 + 1409 + 16 = 1441, within 1472.
  std::memcpy(media + 9, m.payload, m.payloadLength);
  for (uint32_t id : room->second) {
    if (id == from.id) continue;
    SendSealed(sessions_.at(id), kMedia, media, 9 + m.payloadLength, out);
    counters_.forwarded.fetch_add(1, std::memory_order_relaxed);
  }
}

void RelayServerCore::Tick(RelayOutbox& out) {
  const int64_t now = clock_.NowMs();
  // Tick does its work at most once every 50 ms.
  if (now - lastTickMs_ < 50) return;  // the loop may call often under load
  lastTickMs_ = now;
  scratchIds_.clear();
  for (const auto& entry : sessions_) {
    const Session& s = entry.second;
    // Proven sessions time out on silence since the last authentic datagram. Unproven ones time
    // out on their age since the hello.
    if (s.proven ? now - s.lastHeardMs >= limits_.memberTimeoutMs
                 : now - s.createdMs >= limits_.unprovenTimeoutMs) {
      scratchIds_.push_back(entry.first);
    }
  }
  // The ids are collected first because DropSession erases from sessions_, which would invalidate
  // the loop over it.
  for (uint32_t id : scratchIds_) {
    auto it = sessions_.find(id);
    if (it == sessions_.end()) continue;
    if (it->second.proven) {
      counters_.timeouts.fetch_add(1, std::memory_order_relaxed);
      g_Logger.LogAssert("RelayServerCore: member %u timed out\n", it->second.uin);
    }
    DropSession(id, kMemberTimedOut, out);
  }
  // A full sweep of expired ticket nonces runs at most once a second. It uses wall-clock seconds,
  // because ticket expiry is Unix time.
  if (now - lastNonceSweepMs_ >= 1000) {
    lastNonceSweepMs_ = now;
    const uint64_t wall = wallSeconds_();
    std::erase_if(nonces_, [&](const auto& e) { return e.second.expiry < wall; });
  }
}
