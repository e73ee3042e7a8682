// Remote audio outputs: the registry of the remote speakers the engine wants played (one
// record per room and remote Uin), and the receive step that takes every received
// encoded-audio payload to the audio output.
//
// Contract:
// - Records are shared (std::shared_ptr). The registry holds one reference; the speaker's
//   playback source in the mixer and a receive step in progress hold their own, so a record
//   taken out of the registry stays valid until the last of them lets go.
// - RemoteAudioRegistry's map is guarded by its own lock (a leaf with respect to the audio
//   output: it is released before the output's lock is taken). Every operation may be called
//   from any thread; none blocks beyond those two locks.
// - ReceiveAudioPayload runs on the relay library's receive thread (under the engine's audio
//   lock, which serialises the receive steps). It holds the registry lock only for the record
//   lookup and calls the output's frame intake without it.
// - Loss statistics are process-wide, guarded by their own small lock; GetAudioLossRatio
//   reads an atomic without it.
// - The loopback record (name "Loopy", Uin 0, room 0) exists for the life of the module and
//   is never in the registry. A speaker source playing it first calls the loopback deliver
//   hook (installed by the loopback test) at the start of every frame it produces.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// The record of one remote speaker.
struct RemoteAudioOutput {
  RemoteAudioOutput(uint32_t roomId, uint32_t remoteUin, std::u16string speakerName = {})
      : name(std::move(speakerName)), uin(remoteUin), room(roomId) {}

  const std::u16string name;  // copied into the playback source's name
  const uint32_t uin;
  const uint32_t room;

  // Statistics kept by the playback source (written only on the playback thread).
  std::atomic<float> levelFloor{0.0f};
  std::atomic<float> levelPeak{0.0f};
  std::atomic<float> availablePeak{0.0f};

  std::atomic<bool> paused{false};
  // Sequence of the last payload received (receive steps are serialised by the engine).
  std::atomic<uint32_t> lastSequence{0};
};

using RemoteAudioOutputPtr = std::shared_ptr<RemoteAudioOutput>;

// The speaker key: room id x 2^32 + Uin, both halves unsigned.
constexpr uint64_t SpeakerKey(int32_t roomId, int32_t uin) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(roomId)) << 32) |
         static_cast<uint32_t>(uin);
}

class RemoteAudioRegistry {
 public:
  // Creates a record for the speaker and stores it (replacing a record stored for the key).
  static RemoteAudioOutputPtr Add(int32_t roomId, int32_t uin);
  // Removes the speaker's playback source (when the output exists) and the record.
  static void Remove(int32_t roomId, int32_t uin);
  // As Remove for every record of the room, in key order; other rooms stay.
  static void ClearRoom(int32_t roomId);
  static void ClearAll();
  // False when there is no record.
  static bool SetPaused(int32_t roomId, int32_t uin, bool paused);
  static bool IsPaused(int32_t roomId, int32_t uin);
  static RemoteAudioOutputPtr Find(int32_t roomId, int32_t uin);
  static bool Empty();
  static size_t Size();

  // The loopback test's pseudo speaker ("Loopy", Uin 0, room 0); never null.
  static const RemoteAudioOutputPtr& LoopbackRecord();
  // The loopback test installs the function that delivers its due payloads; null removes it.
  using LoopbackDeliverFn = void (*)();
  static void SetLoopbackDeliver(LoopbackDeliverFn fn);
  static LoopbackDeliverFn LoopbackDeliver();
};

// The receive step for one encoded-audio payload of speaker (room, uin): drops payloads of
// paused speakers (the wave tap then gets a single zero byte), of unknown speakers and of
// codec types 2-7; reads the sequence, keeps the loss statistics and hands the frames to the
// audio output's intake.
void ReceiveAudioPayload(int32_t roomId, int32_t uin, const uint8_t* payload, size_t length);
void ReceiveAudioPayload(const uint8_t* payload, size_t length, int32_t roomId, int32_t uin);

// Loss ratio of the last closed 30-second window (0 until the first window closes).
float GetAudioLossRatio();

struct AudioLossStats {
  uint32_t good = 0;
  uint32_t lost = 0;
  int64_t windowStartMs = 0;
  float ratio = 0.0f;
};
AudioLossStats GetAudioLossStats();
// Clears the counts and the ratio and starts a window at the current clock.
void ResetAudioLossStats();
