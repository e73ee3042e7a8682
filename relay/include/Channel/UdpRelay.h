// The UDP relay back end ("udp"): talks to the relay server `avrelay` over UDP with the
// protocol of docs/relay-protocol.md.
//
// Set-up (host thread, through RelayManger): Config(relay IPv4 in host order, local Uin,
// relay UDP port, flags), SetServerPublicKey (the relay's key-exchange public key), and one
// SetJoinTicket per room before its RegisterUDPChannel. A ticket serves one join.
//
// Threads and contract:
// - One receive thread, started by the constructor and joined by the destructor, reads the
//   socket, runs retransmissions and keepalives, and makes every listener and membership
//   callback, one at a time, with no lock of the back end held.
// - RegisterUDPChannel starts the join and returns without waiting for the network: true
//   when the request went out (a ticket and the relay's key and address are known). The
//   outcome reaches the membership observer (OnRoomJoined). Requests are resent every
//   500 ms, up to 10 times, then reported as RelayTicket::kJoinNoAnswer.
// - A logic channel opens (OnLogicOpen) once its room is joined and its remote user is
//   present, now or later; it closes with LogicCloseReason::kRemoteLeft or kRemoteTimedOut
//   when the user goes, and with kLocalClosed when the local side leaves the room.
//   RegisterLogicChannel needs RegisterUDPChannel of the room first (the join may still be
//   under way); the logic id is kept unless another channel of the room holds it, then the
//   lowest free id is given.
// - UnregisterLogicChannel (wait = true) and SetMembershipObserver return only when no
//   callback of the old listener/observer runs or will run (except when called on the
//   receive thread itself, where nothing else can run).
// - SendData encrypts and sends on the caller's thread with a non-blocking socket: it never
//   waits on the network and does not allocate; a datagram the kernel refuses is dropped and
//   counted (false). Payloads above 1400 bytes are refused.
// - Encryption: each handshake offers AES-256-GCM when this CPU has it (and AllowAesGcm
//   has not turned it off); the relay's welcome picks it or ChaCha20-Poly1305 for the session.
// - Keepalive: a ping every 2 s; when the relay is silent for 10 s every joined room is lost
//   (OnRoomLost, channels closed with kRemoteTimedOut). These times come from Clock::Get().
#pragma once

#include <Channel/Export.h>
#include <Channel/RelayBackend.h>

#include <cstdint>
#include <memory>

class CHANNEL_API UdpRelay final : public IRelayBackend {
 public:
  struct Stats {
    uint64_t sent = 0;            // datagrams sent (all kinds)
    uint64_t sendDropped = 0;     // refused by the kernel (EAGAIN) or too long
    uint64_t received = 0;        // datagrams read from the socket
    uint64_t delivered = 0;       // media handed to listeners
    uint64_t dropForeign = 0;     // not from the relay, or of another session
    uint64_t dropMalformed = 0;
    uint64_t dropAuth = 0;        // failed authentication
    uint64_t dropReplay = 0;      // counter seen before or too old
  };

  UdpRelay();
  ~UdpRelay() override;

  void Config(uint32_t a, uint32_t b, uint16_t c, uint32_t d) override;
  bool RegisterUDPChannel(uint32_t roomId) override;
  void UnregisterUDPChannel(uint32_t roomId, bool leave) override;
  bool RegisterLogicChannel(int64_t key, uint32_t roomId, uint32_t uin,
                            ILogicListener* listener, uint8_t& logicId, bool isAudio) override;
  void UnregisterLogicChannel(uint32_t roomId, uint32_t uin, uint8_t logicId,
                              bool wait) override;
  bool SendData(uint32_t roomId, const uint8_t* data, uint16_t length, bool isAudio) override;

  bool SetServerPublicKey(const uint8_t* key, size_t length) override;
  bool SetJoinTicket(uint32_t roomId, const uint8_t* ticket, size_t length) override;
  void SetMembershipObserver(IRelayMembershipObserver* observer) override;
  // Sent: media datagrams of SendData the kernel took; drops: those it refused; received:
  // authentic media datagrams of a joined room (whether or not a listener takes them).
  RelayTrafficStats TrafficStats(uint32_t roomId) const override;

  Stats GetStats() const;
  bool Joined(uint32_t roomId) const;
  // The AEAD of the next handshake: with allow (the default) AES-256-GCM is offered when this
  // CPU has it, else only ChaCha20-Poly1305 (tests, comparisons). Any thread.
  void AllowAesGcm(bool allow);
  // True while a session is established with AES-256-GCM. Any thread.
  bool UsesAesGcm() const;
  uint16_t LocalPort() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
