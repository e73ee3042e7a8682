// DXAudioInput: the capture back end of the audio input, over a platform capture device.
//
// Contract:
// - Run() is the capture thread (started and stopped by AudioInputEngine on the host's
//   thread). Each start opens the chosen capture device (AudioState::inputDeviceId), falling
//   back to the default device; when neither opens, the host gets one EVENT_AV_AUDIO_DEVICE
//   (param2 = 1) and the thread ends without capturing. The device is released when the
//   thread ends.
// - The loop polls the one-second capture ring for 3840-byte frames, sleeping through
//   BaseThread::SleepMs on the process clock for the bytes still missing (plus an adaptive
//   extra delay); falling more than half a second behind skips the backlog. A device
//   failure clears `running` for good (a later start ends at once).
// - Each frame: zeroed while the state's micMute is on, scaled by roomAllVolume when it is
//   not exactly 1.0 (truncated toward zero, clamped to 16 bits), measured for the level
//   meter every 10th frame of a process-wide 8-bit counter, and encoded unless muted. (The
//   spectrum analyser of the local microphone is not fed yet: the display does not exist.)
// - The microphone operations run on the caller's thread and use the platform's microphone
//   control of the chosen (else default) capture device; they never touch the capture ring.
// - The capture loop allocates nothing.
#pragma once

#include "Audio/AudioInput.h"
#include "audio/AudioDevice.h"

#include <memory>

class DXAudioInput : public AudioInput {
 public:
  // Ring and frame sizes of the capture buffer.
  static constexpr uint32_t kBufferBytes = 192000;
  static constexpr uint32_t kFrameBytes = 3840;
  // Assertion line of the failed device event post (source "Audio/DirectSound").
  static constexpr int kLineDeviceEvent = 800;

  explicit DXAudioInput(std::shared_ptr<platform::audio::IAudioPlatform> platform);
  ~DXAudioInput() override;

  bool setMicVolume(int level) override;
  int getMicVolume() override;
  bool setMicEnabled(bool on) override;
  bool getMicMuted(bool* muted) override;

 protected:
  void Run() override;

 private:
  std::unique_ptr<platform::audio::IMicrophoneControl> openMicrophone();
  // Copies, mutes, scales, meters and (unless muted) encodes the frame in `frame`.
  void processFrame(const uint8_t* frame);

  const std::shared_ptr<platform::audio::IAudioPlatform> platform_;
  // The open capture device; capture thread only while it runs.
  std::unique_ptr<platform::audio::ICaptureDevice> captureBuffer_;
};

// The sleep arithmetic of the capture wait. Before the first sleep for a frame the stored
// extra delay decays (× 0.998) and is added; every further sleep for the same frame grows
// the stored value (× 1.1) and adds nothing.
class CaptureWaitPacer {
 public:
  // Milliseconds to sleep with `available` bytes captured of a 3840-byte frame.
  int nextSleepMs(uint32_t available, bool firstForFrame);
  float extraSleep() const { return extraSleep_; }

 private:
  float extraSleep_ = 2.0f;
};
