// The PulseAudio back end: the server's sources and sinks as capture and playback devices,
// the capture source's volume and mute as the microphone, the playback sink's volume and
// mute as the speakers.
//
// Contract:
// - Devices are listed in the server's order with their descriptions (made valid UTF-8);
//   a device's id is DeviceIdFromName of its server name. Sources include the monitors of
//   sinks (a monitor captures what the sink plays).
// - Capture: the record stream's callback copies into the ring and advances the capture
//   position (capture and read position are the same). Playback: the stream's callback
//   takes the bytes at the play cursor, clears them and advances it; the write cursor is
//   the play cursor. Both callbacks run on the connection's main-loop thread and take the
//   device's mutex (`mutex_`) only for the copy.
// - When the stream fails or the server goes away the device is failed: GetCurrentPosition,
//   Read, Write and the volume calls report false from then on, without waiting.
// - Microphone volume maps 0..255 linearly onto the server's 0..norm volume (rounded);
//   speaker volume maps 0..65535 the same way. Every call is bounded by the connection's
//   deadlines.
#pragma once

#include "audio/AudioPlatform.h"
#include "audio/pulse/PulseConnection.h"

#include <memory>

namespace platform::audio {

class PulseAudioPlatform final : public IAudioPlatform {
 public:
  explicit PulseAudioPlatform(std::shared_ptr<IPulseConnection> connection);

  const char* Name() const override { return "PulseAudio"; }
  std::vector<DeviceInfo> ListDevices(Direction direction) override;
  bool DefaultDevice(Direction direction, DeviceId* id) override;
  std::unique_ptr<ICaptureDevice> OpenCapture(const DeviceId* id) override;
  std::unique_ptr<IPlaybackDevice> OpenPlayback(const DeviceId* id) override;
  std::unique_ptr<IMicrophoneControl> OpenMicrophone(const DeviceId* id) override;
  std::unique_ptr<ISpeakerControl> OpenSpeaker(const DeviceId* id) override;

 private:
  // The server name of the device with `id` (the default device for null).
  bool ResolveName(Direction direction, const DeviceId* id, std::string* name);

  const std::shared_ptr<IPulseConnection> connection_;
};

// Null when no server answers before the options' deadline.
std::unique_ptr<IAudioPlatform> CreatePulseAudioPlatform(const AudioPlatformOptions& options);

}  // namespace platform::audio
