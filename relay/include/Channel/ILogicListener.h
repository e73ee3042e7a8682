// The receiver of one logic channel: one remote user's audio or video in one room.
//
// Contract: the relay library calls these on its receive thread, one call at a time per
// listener, between RegisterLogicChannel and the return of UnregisterLogicChannel. The
// bytes given to OnRecv are valid only during the call.
#pragma once

#include <cstdint>

class ILogicListener {
 public:
  virtual void OnLogicOpen() = 0;
  virtual void OnRecv(const uint8_t* data, uint32_t length) = 0;
  // Reason codes: 1 the remote user left the room, 2 the local side closed the channel or
  // left the room, 3 the remote user timed out.
  virtual void OnLogicClose(uint8_t reason) = 0;
  virtual void OnLogicNotify(uint32_t value) = 0;

 protected:
  ~ILogicListener() = default;
};

namespace LogicCloseReason {
constexpr uint8_t kRemoteLeft = 1;
constexpr uint8_t kLocalClosed = 2;
constexpr uint8_t kRemoteTimedOut = 3;
}  // namespace LogicCloseReason
