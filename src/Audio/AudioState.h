// The global audio state: the one process-wide record of the audio settings, the current
// audio input and output, and the callbacks and pointers other subsystems plug in.
//
// Contract:
// - AudioState::Get() creates the state on first use (thread-safe) and returns it; it lives
//   until the module is unloaded. Find() returns it, or null while it does not exist yet
//   (for callers that must not create it).
// - Scalar settings are atomics: services write them on the host's thread and the capture,
//   playback and receive threads read them without a lock, each taking the value it finds
//   at its next frame (relaxed ordering is enough).
// - Strings, device ids, the room-volume map and the input/output owners are guarded by
//   `lock` (the support library's re-entrant Mutex). It is a leaf lock: nothing else is
//   taken while holding it, and it is held only for copies and lookups (never across I/O
//   or a thread start/stop).
// - The callbacks are plain function pointers installed once by the engine (each only while
//   its slot is empty) and called from the mixer and video threads.
#pragma once

#include <CommonDll/Mutex.h>
#include <CommonDll/ThreadAnnotations.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class AudioInput;
class AudioOutput;
class AudioTransport;
namespace FFTWav {
class CAnalyserProcess;
}

// Called by the mixer with (remote user's Uin, room id, samples, byte count).
using WaveTapCallback = void (*)(int32_t uin, int32_t roomId, const int16_t* samples,
                                 int byteCount);
// Called with a room id; true when the room's local audio is paused.
using RoomPausedQueryCallback = bool (*)(int32_t roomId);

// Services exchange levels on the 0..255 scale; settings store volumes as 32-bit floats.
// level -> volume: level / 255 stored as a float.
float LevelToVolume(int64_t level);
// volume -> level: volume x 255 in double precision, truncated toward zero; values beyond
// the int32 range saturate (NaN gives 0).
int32_t VolumeToLevel(float volume);

class AudioState {
 public:
  static AudioState& Get();
  static AudioState* Find();

  AudioState(const AudioState&) = delete;
  AudioState& operator=(const AudioState&) = delete;

  // The room's playback volume, 1.0 when the room has no entry.
  float RoomVolume(int32_t roomId) const EXCLUDES(lock);
  // Sets the room's playback volume, inserting the room if absent.
  void SetRoomVolume(int32_t roomId, float volume) EXCLUDES(lock);

  mutable Mutex lock;

  // Back-end names (wide strings). `audioSystem` is the back end the engine asks for, in
  // both directions, and whose registrars list and select devices.
  std::u16string inputSystem GUARDED_BY(lock);
  std::u16string outputSystem GUARDED_BY(lock);
  std::u16string audioSystem GUARDED_BY(lock) = u"Linux";

  std::atomic<int> bitRate{56000};        // CELT bit rate
  std::atomic<int> jitterMargin{1};       // jitter-buffer margin in frames
  std::atomic<int> framesPerPacket{3};    // frames per payload
  std::atomic<float> speakerVolume{1.0f};  // below 0.01 the mixer stays silent
  std::atomic<float> roomAllVolume{1.0f};  // send gain applied to captured samples
  std::atomic<int> outputDelay{5};        // playback write-ahead in blocks
  std::atomic<bool> useSpeakerConfig{false};

  // Chosen capture and playback devices: opaque 16-byte ids, empty for the default.
  std::vector<uint8_t> inputDeviceId GUARDED_BY(lock);
  std::vector<uint8_t> outputDeviceId GUARDED_BY(lock);

  std::atomic<int> loopbackMode{0};        // 1 while the loopback test runs
  std::atomic<float> loopbackLoss{0.0f};   // loopback test: drop probability
  std::atomic<float> loopbackJitter{0.0f}; // loopback test: maximum extra delay, seconds

  std::shared_ptr<AudioInput> input GUARDED_BY(lock);
  std::shared_ptr<AudioOutput> output GUARDED_BY(lock);

  // The local microphone's spectrum analyser; created on request by the video side.
  std::atomic<FFTWav::CAnalyserProcess*> analyser{nullptr};
  std::atomic<int> target{0};  // target field of sent payload headers
  // Sink of sent payloads. Null until the engine installs itself as the sink.
  std::atomic<AudioTransport*> transport{nullptr};
  std::atomic<bool> micMute{false};

  // Per-room playback volume; a room not in the map plays at 1.0.
  std::map<int32_t, float> roomVolumes GUARDED_BY(lock);

  std::atomic<WaveTapCallback> waveTap{nullptr};
  std::atomic<RoomPausedQueryCallback> roomPausedQuery{nullptr};

 private:
  AudioState();
  ~AudioState();
};
