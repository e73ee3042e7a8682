// Host-side view of room membership, reported by the relay library.
//
// Contract: the library calls the observer on its receive thread (the same thread as the
// logic-channel callbacks), one call at a time, until RelayManger::SetMembershipObserver
// replaces it; that call returns only when no call of the old observer runs or will run.
// An observer must not call SetMembershipObserver from inside a callback.
#pragma once

#include <cstddef>
#include <cstdint>

class IRelayMembershipObserver {
 public:
  // The join of `roomId` was answered. result 0: joined, and `members` lists the other
  // members present (count of them); otherwise a RelayJoinResult code (RelayTicket.h) and no
  // members.
  virtual void OnRoomJoined(uint32_t roomId, uint8_t result, const uint32_t* members,
                            size_t count) = 0;
  virtual void OnMemberJoined(uint32_t roomId, uint32_t uin) = 0;
  // reason: LogicCloseReason::kRemoteLeft or kRemoteTimedOut.
  virtual void OnMemberLeft(uint32_t roomId, uint32_t uin, uint8_t reason) = 0;
  // The local user lost the room without leaving it: the relay stopped answering
  // (reason LogicCloseReason::kRemoteTimedOut).
  virtual void OnRoomLost(uint32_t roomId, uint8_t reason) = 0;

 protected:
  ~IRelayMembershipObserver() = default;
};
