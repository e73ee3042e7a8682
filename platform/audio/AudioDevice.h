// The platform audio layer: capture and playback rings, device listing and the system
// microphone and speaker controls, as the audio back ends of the module use them.
//
// Contract:
// - Format: 48000 Hz, 2 channels, signed 16-bit little-endian PCM, 4 bytes per frame,
//   192000 bytes per second. Every ring is one second (kRingBytes) long; a playback ring is
//   50 blocks of 3840 bytes (20 ms each).
// - Capture: the device fills its ring in the background once started. GetCurrentPosition
//   reports the offset up to which the ring holds captured data (capture and read position;
//   data before the read position may be copied out with Read). Positions wrap at
//   kRingBytes. A device whose source went away (server lost, stream failed) reports false
//   from GetCurrentPosition and Read from then on.
// - Playback: the device plays its ring in a loop once Play is called. GetCurrentPosition
//   reports the play cursor (the next byte handed to the output) and the write cursor (the
//   first byte that is still safe to write); both wrap at kRingBytes. A region the play
//   cursor passes over is cleared to silence, so a writer that falls behind is heard as
//   silence, not as the audio of one second earlier. Volume is an attenuation in hundredths
//   of a decibel: 0 is full level, -10000 (or less) silence.
// - Threads: each device is used by one owning thread at a time (the back end's audio
//   thread); Close and destruction come from that thread too. The controls and the platform
//   may be called from any thread. Nothing blocks longer than the platform's deadline
//   (the server operations time out and report false).
// - Ownership: the platform returns owning pointers; a device may outlive the platform that
//   made it (it keeps what it needs alive).
// - Ids: 16 opaque bytes per device, stable across runs for the same device.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::audio {

inline constexpr uint32_t kSampleRate = 48000;
inline constexpr uint32_t kChannels = 2;
inline constexpr uint32_t kBytesPerSample = 2;
inline constexpr uint32_t kBytesPerFrame = kChannels * kBytesPerSample;   // 4
inline constexpr uint32_t kBytesPerSecond = kSampleRate * kBytesPerFrame;  // 192000
inline constexpr uint32_t kBytesPerMs = kBytesPerSecond / 1000;            // 192
inline constexpr uint32_t kRingBytes = kBytesPerSecond;                    // one second
inline constexpr uint32_t kBlockBytes = 960 * kBytesPerFrame;              // 3840 = 20 ms
inline constexpr uint32_t kBlockCount = kRingBytes / kBlockBytes;          // 50

inline constexpr int kVolumeFull = 0;        // hundredths of a decibel
inline constexpr int kVolumeSilent = -10000;

inline constexpr int kMicVolumeMax = 255;
inline constexpr uint32_t kSpeakerVolumeMax = 65535;

using DeviceId = std::array<uint8_t, 16>;

enum class Direction { kCapture, kPlayback };

struct DeviceInfo {
  std::string name;  // UTF-8, shown to the user
  DeviceId id{};
};

class ICaptureDevice {
 public:
  virtual ~ICaptureDevice() = default;
  // Starts filling the ring (looping). Positions start at 0 on the first start and resume
  // after a Stop.
  virtual bool Start() = 0;
  virtual bool Stop() = 0;
  virtual bool GetCurrentPosition(uint32_t* capturePos, uint32_t* readPos) = 0;
  // Copies `bytes` from the ring at `offset`, wrapping at the ring's end.
  virtual bool Read(uint32_t offset, uint32_t bytes, uint8_t* dst) = 0;
  // Stops and releases the device; later calls report false. Idempotent.
  virtual void Close() = 0;
};

class IPlaybackDevice {
 public:
  virtual ~IPlaybackDevice() = default;
  virtual bool Play() = 0;
  virtual bool Stop() = 0;
  virtual bool GetCurrentPosition(uint32_t* playCursor, uint32_t* writeCursor) = 0;
  // Copies `bytes` into the ring at `offset`, wrapping at the ring's end.
  virtual bool Write(uint32_t offset, const uint8_t* src, uint32_t bytes) = 0;
  // Attenuation in hundredths of a decibel, clamped to [kVolumeSilent, kVolumeFull].
  virtual bool SetVolume(int hundredthsDb) = 0;
  virtual bool GetVolume(int* hundredthsDb) = 0;
  virtual void Close() = 0;
};

// The system microphone: the capture source's volume (0..255) and mute.
class IMicrophoneControl {
 public:
  virtual ~IMicrophoneControl() = default;
  virtual bool SetVolume(int level) = 0;  // clamped to 0..255
  virtual bool GetVolume(int* level) = 0;
  virtual bool SetMute(bool muted) = 0;
  virtual bool GetMute(bool* muted) = 0;
};

// The speakers line: the playback sink's volume per side (0..65535) and mute. A mono sink
// reports the same value on both sides and takes the left one when set.
class ISpeakerControl {
 public:
  virtual ~ISpeakerControl() = default;
  virtual bool SetVolume(uint32_t left, uint32_t right) = 0;  // clamped to 0..65535
  virtual bool GetVolume(uint32_t* left, uint32_t* right) = 0;
  virtual bool SetMute(bool muted) = 0;
  virtual bool GetMute(bool* muted) = 0;
};

// One source of devices (a sound server, the virtual devices, or all of them together).
// A null id means the default device of the direction. Open* return null on failure and
// log why; the caller may then retry with the default device.
class IAudioPlatform {
 public:
  virtual ~IAudioPlatform() = default;
  virtual const char* Name() const = 0;
  virtual std::vector<DeviceInfo> ListDevices(Direction direction) = 0;
  virtual bool DefaultDevice(Direction direction, DeviceId* id) = 0;
  virtual std::unique_ptr<ICaptureDevice> OpenCapture(const DeviceId* id) = 0;
  virtual std::unique_ptr<IPlaybackDevice> OpenPlayback(const DeviceId* id) = 0;
  virtual std::unique_ptr<IMicrophoneControl> OpenMicrophone(const DeviceId* id) = 0;
  virtual std::unique_ptr<ISpeakerControl> OpenSpeaker(const DeviceId* id) = 0;
};

}  // namespace platform::audio
