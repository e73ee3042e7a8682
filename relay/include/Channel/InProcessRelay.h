// The in-process relay back end ("inproc"): a relay that lives inside this process, for
// tests, demos and hosts without a network.
//
// Model: rooms hold members identified by Uin. The local user (the Uin given to Config) is a
// member of the rooms it joined with RegisterUDPChannel. Remote members are added and removed
// by the caller (AddRemoteMember / RemoveRemoteMember) and speak through InjectFromRemote.
// Whatever the local user sends with SendData is recorded (Sent, bounded to the last
// kSentLogCapacity packets) and, for every remote member registered with SetEcho, handed
// back as if that member had sent the same bytes (a loopback partner).
//
// Threads and contract:
// - Every operation may be called from any thread and never blocks on I/O.
// - Listener callbacks run on the back end's one receive thread, in the order the causes
//   happened. A logic channel opens (OnLogicOpen) when it is registered and its remote user
//   is in the room, or when the user joins later; it closes (OnLogicClose) with
//   LogicCloseReason::kRemoteLeft / kRemoteTimedOut when the user goes, and with
//   kLocalClosed when the local user leaves the room.
// - UnregisterLogicChannel returns when no callback of that listener runs or will run.
// - RegisterLogicChannel keeps the requested logic id unless another listener of the same
//   room already holds it for the same kind (audio or video); then it assigns the lowest free
//   id. It fails for a null listener, when 256 ids are taken, or when the local user has not
//   joined the room.
// - WaitIdle blocks the caller until every queued callback has run (tests).
#pragma once

#include <Channel/Export.h>
#include <Channel/RelayBackend.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

class CHANNEL_API InProcessRelay final : public IRelayBackend {
 public:
  static constexpr size_t kSentLogCapacity = 4096;

  struct SentPacket {
    uint32_t roomId;
    bool isAudio;
    std::vector<uint8_t> bytes;
  };

  InProcessRelay();
  ~InProcessRelay() override;

  // IRelayBackend
  void Config(uint32_t a, uint32_t b, uint16_t c, uint32_t d) override;
  bool RegisterUDPChannel(uint32_t roomId) override;
  void UnregisterUDPChannel(uint32_t roomId, bool leave) override;
  bool RegisterLogicChannel(int64_t key, uint32_t roomId, uint32_t uin,
                            ILogicListener* listener, uint8_t& logicId, bool isAudio) override;
  void UnregisterLogicChannel(uint32_t roomId, uint32_t uin, uint8_t logicId,
                              bool wait) override;
  bool SendData(uint32_t roomId, const uint8_t* data, uint16_t length, bool isAudio) override;
  // Sent: SendData calls accepted for a joined room; received: packets injected by (or
  // echoed as) a present remote member.
  RelayTrafficStats TrafficStats(uint32_t roomId) const override;

  // The simulated rest of the room.
  void AddRemoteMember(uint32_t roomId, uint32_t uin);
  void RemoveRemoteMember(uint32_t roomId, uint32_t uin, uint8_t reason);
  // Queues bytes from a remote member to the listeners of (room, uin, kind).
  bool InjectFromRemote(uint32_t roomId, uint32_t uin, bool isAudio, const uint8_t* data,
                        size_t length);
  // Every packet the local user sends to the room is also delivered as coming from `uin`.
  void SetEcho(uint32_t roomId, uint32_t uin, bool on);
  void WaitIdle();

  // Inspection.
  uint32_t LocalUin() const;
  uint32_t ConfigValue(int index) const;  // 0..3, the four Config values
  std::set<uint32_t> JoinedRooms() const;
  std::vector<SentPacket> Sent() const;
  uint64_t SentCount() const;
  size_t ListenerCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
