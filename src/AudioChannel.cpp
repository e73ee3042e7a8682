/*
 * Turns each received buffer into a call on the engine. The bytes are parsed in place as an
 * AudioPacket and packets of other types are dropped. The payload then goes to the engine with the
 * channel's room id and Uin.
 */
#include "AudioChannel.h"

#include "AVEngine.h"
#include "AudioPacket.h"

#include <CommonDll/AssertLogger.h>
#include <CommonDll/Packet.h>

namespace {

void LogAssertLine(int line) { g_Logger.LogAssert("_Assert: %s, %d \n", "AudioChannel", line); }

}  // namespace

AudioChannel::AudioChannel(uint32_t roomId, uint32_t uin, uint8_t logicId)
    : AVChannel(roomId, uin, logicId, true) {}

AudioChannel::~AudioChannel() = default;

void AudioChannel::OnRecv(const uint8_t* data, uint32_t length) {
  // A reader over the received bytes in place; it lives on this stack only.
  Packet bytes(-1, 0);
  AudioPacket packet;
  // Null data and oversize lengths are refused before Attach, and every parse failure logs the
  // same malformed line.
  if (data == nullptr || length > Packet::kMaxSize || !bytes.Attach(data, length) ||
      packet.parserPacket(&bytes) == 0) {
    LogAssertLine(kLineMalformed);
    return;
  }
  if (packet.Type() != AudioPacket::kType && packet.Type() != AudioPacket::kTypeAlternate) {
    LogAssertLine(kLineWrongType);
    return;
  }
  // The payload points into data, so it is valid only until OnRecv returns.
  AVEngine::Instance().ReceiveRoomAudio(RoomId(), Uin(), packet.Payload(),
                                        packet.PayloadLength());
}

void AudioChannel::OnRegistered() {}

void AudioChannel::OnClosing() {}
