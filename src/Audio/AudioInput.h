// AudioInput: the microphone side of the audio pipeline, and AudioInputEngine, the engine's
// handle on the one input that exists.
//
// Contract:
// - AudioInput is a BaseThread; its back end (DXAudioInput) supplies Run() and the four
//   system-microphone operations. The back end fills pcm() with one 20 ms frame of 48 kHz
//   interleaved stereo and calls encodeFrame() on the capture thread for every frame it
//   does not withhold (muted frames are neither encoded nor counted).
// - encodeFrame encodes the frame with CELT and, every `framesPerPacket` frames, builds one
//   encoded-audio payload and hands it to the sink: the loopback sink while the state's
//   loopbackMode is 1, otherwise AudioState::transport (SendAudioData(payload, length, 1)),
//   else the payload is dropped. The sink runs synchronously on the capture thread with
//   `encodeLock` held; it may take the engine's audio lock, so nobody stops the capture
//   thread while holding that lock.
// - Steady state allocates nothing: the frame, the pending encoded frames and the payload
//   live in buffers sized at construction.
// - The settings read at construction are bitRate and framesPerPacket; loopbackMode,
//   target and transport are read at every payload.
// - AudioInputEngine functions run on the host's thread, one at a time (service dispatch and
//   engine operations); they take the state's lock only to read or store the input owner and
//   never hold it across a thread start or stop.
#pragma once

#include "Audio/CELTCodec.h"
#include "Audio/TestRecording.h"

#include <CommonDll/BaseThread.h>
#include <CommonDll/Mutex.h>
#include <CommonDll/ThreadAnnotations.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

class AudioInput : public BaseThread {
 public:
  // Largest number of frames one payload gathers; a larger setting is clamped (a payload
  // holds at most 1024 bytes, about 7 frames at the default bit rate).
  static constexpr int kMaxFramesPerPacket = 16;
  // Room for one pending frame entry: the length byte and up to 255 frame bytes.
  static constexpr int kEntryBytes = 1 + CeltParams::kMaxFrameLength;

  AudioInput();
  ~AudioInput() override;

  // System microphone, on the caller's thread.
  virtual bool setMicVolume(int level) = 0;    // 0..255
  virtual int getMicVolume() = 0;              // 0..255, 0 when it cannot be read
  virtual bool setMicEnabled(bool on) = 0;     // sets the mute control to !on
  virtual bool getMicMuted(bool* muted) = 0;   // false when there is no microphone

  // Capture thread: encode the frame now in pcm() and send a payload when enough frames
  // have gathered.
  void encodeFrame() EXCLUDES(encodeLock);

  // The frame the back end fills: kFrameValues interleaved samples.
  std::span<int16_t> pcm() { return pcm_; }

  int inputLevel() const { return level.load(std::memory_order_relaxed); }
  uint32_t framesCounted() const { return frameCounter.load(std::memory_order_relaxed); }
  bool isCapturing() const { return running.load(std::memory_order_relaxed); }
  int configuredBitRate() const { return bitRate; }
  int configuredFramesPerPacket() const { return framesPerPacket; }

 protected:
  Mutex encodeLock;
  const int codecType = 0;
  const int sampleRate = CeltParams::kSampleRate;
  const int frameSize = CeltParams::kFrameSamples;
  const int bitRate;
  const int framesPerPacket;

  // Cleared by the back end when the capture device fails; encodeFrame does nothing while
  // it is false.
  std::atomic<bool> running{false};
  // Frames handed to encodeFrame (capture thread writes, anyone reads).
  std::atomic<uint32_t> frameCounter{0};
  // Input level for the meter, written by the back end.
  std::atomic<int> level{0};

  TestRecording debugWav;

 private:
  void sendPayload() REQUIRES(encodeLock);

  std::array<int16_t, CeltParams::kFrameValues> pcm_{};
  CELTCodec* codec GUARDED_BY(encodeLock) = nullptr;
  OpusCustomEncoder* encoder GUARDED_BY(encodeLock) = nullptr;
  bool encoderFailed GUARDED_BY(encodeLock) = false;  // logged once

  // Encoded frames not yet sent, each [L, L frame bytes]; the first `pendingCount` of the
  // `framesPerPacket` slots are in use. `pendingFirst` is the number of the oldest one.
  std::vector<std::array<uint8_t, kEntryBytes>> pendingFrames GUARDED_BY(encodeLock);
  std::vector<std::span<const uint8_t>> pendingViews GUARDED_BY(encodeLock);
  int pendingCount GUARDED_BY(encodeLock) = 0;
  uint32_t pendingFirst GUARDED_BY(encodeLock) = 0;
  std::array<uint8_t, 1024> payload GUARDED_BY(encodeLock){};
};

// Receives every payload while the loopback test runs (loopbackMode 1), on the capture
// thread with the input's encode lock held. The bytes are borrowed for the call.
using AudioLoopbackSink = void (*)(const uint8_t* payload, int length);

namespace AudioInputEngine {

// Creates the audio state and runs the deferred back-end start-up if needed; marks the
// input side initialised.
void Init();
// False before Init. Otherwise creates the input if none exists, starts its thread, marks
// it started and returns true (also when no back end could make an input).
bool Start();
// Stops the capture thread and waits for it (the input object remains). Must not be called
// with the engine's audio lock held.
void Stop();
bool IsStarted();
bool IsInitialized();
// The input, or null when none exists yet.
std::shared_ptr<AudioInput> Get();

void SetMicVolume(int level);
int GetMicVolume();
bool SetMicEnabled(bool on);
bool GetMicMuted(bool* muted);
// The input's level, at most 255 (0 without an input).
int GetInputLevel();

// Installs the loopback sink (null: payloads in loopback mode are dropped). Any thread;
// the capture thread reads it at every payload.
void SetLoopbackSink(AudioLoopbackSink sink);

// For tests: forget the started and initialised marks.
void ResetForTesting();

}  // namespace AudioInputEngine
