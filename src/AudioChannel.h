// AudioChannel: the logic channel of one remote speaker in one room. Every received packet
// is parsed as an AudioPacket (type 1, or 2 handled alike) and its payload goes through the
// engine's incoming-audio filter (AVEngine::ReceiveRoomAudio) to the receive step.
//
// Contract: as AVChannel. OnRecv runs on the relay library's receive thread, reads the bytes
// in place (no copy) and only during the call. A malformed packet logs
// "_Assert: AudioChannel, 32", a packet of another type "_Assert: AudioChannel, 48"; both
// are dropped and the channel is unchanged. Nothing here blocks beyond the engine's audio
// lock.
#pragma once

#include "AVChannel.h"

class AudioChannel final : public AVChannel {
 public:
  static constexpr int kLineMalformed = 32;
  static constexpr int kLineWrongType = 48;

  // A new channel with one reference, the caller's.
  AudioChannel(uint32_t roomId, uint32_t uin, uint8_t logicId);

  void OnRecv(const uint8_t* data, uint32_t length) override;
  void OnRegistered() override;
  void OnClosing() override;

 private:
  ~AudioChannel() override;
};
