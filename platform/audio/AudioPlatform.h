// The registry of audio back ends and the platform that joins them.
//
// Contract:
// - A back end registers a factory under a name with a priority. CreateAudioPlatform asks
//   every factory, highest priority first (equal priorities in name order); a factory
//   returns null when its back end is not available (for a sound server: it did not answer
//   before the deadline). The joined platform lists the devices of every available back
//   end in that order, so the real devices come before the virtual ones; its default
//   device of a direction is the default of the first back end that has one; opening by id
//   goes to the back end that lists that id, opening with a null id to the default's.
// - Built-in back ends: "PulseAudio" (priority 100) and "Virtual" (priority 0, always
//   available), so with no sound server the virtual devices are the defaults.
// - Threads: the registry is filled before use and then read-only; the joined platform may
//   be called from any thread (the back ends guard their own state). Creating a platform
//   may block up to the connect deadline of the options; nothing else blocks beyond the
//   back ends' own deadlines.
#pragma once

#include "audio/AudioDevice.h"
#include "audio/virtual/VirtualAudio.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::audio {

struct AudioPlatformOptions {
  // Server address handed to the sound server's client library; empty uses its own lookup
  // (PULSE_SERVER, the user's runtime directory). The library never spawns a server.
  std::string pulseServer;
  int connectTimeoutMs = 2000;
  // Deadline of every later server operation (listing, volumes, opening streams).
  int operationTimeoutMs = 2000;
  std::string applicationName = "AVModule";
  VirtualAudioConfig virtualConfig;
};

using AudioBackendFactory =
    std::function<std::unique_ptr<IAudioPlatform>(const AudioPlatformOptions&)>;

class AudioBackendRegistry {
 public:
  // A registry holding the built-in back ends.
  static AudioBackendRegistry WithBuiltins();

  // Replaces an entry of the same name.
  void Register(const std::string& name, int priority, AudioBackendFactory factory);
  void Unregister(const std::string& name);
  // Names in the order they are asked.
  std::vector<std::string> Names() const;

  struct Entry {
    std::string name;
    int priority = 0;
    AudioBackendFactory factory;
  };
  const std::vector<Entry>& Entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;  // kept sorted: priority descending, then name
};

// The joined platform over the back ends that answered.
class AudioPlatform final : public IAudioPlatform {
 public:
  explicit AudioPlatform(std::vector<std::unique_ptr<IAudioPlatform>> backends);

  const char* Name() const override;
  // Names of the back ends that answered, in order.
  std::vector<std::string> BackendNames() const;

  std::vector<DeviceInfo> ListDevices(Direction direction) override;
  bool DefaultDevice(Direction direction, DeviceId* id) override;
  std::unique_ptr<ICaptureDevice> OpenCapture(const DeviceId* id) override;
  std::unique_ptr<IPlaybackDevice> OpenPlayback(const DeviceId* id) override;
  std::unique_ptr<IMicrophoneControl> OpenMicrophone(const DeviceId* id) override;
  std::unique_ptr<ISpeakerControl> OpenSpeaker(const DeviceId* id) override;

 private:
  // The back end that lists `id` in `direction`, or for a null id the first with a default
  // (whose id is stored in `resolved`). Null when none does.
  IAudioPlatform* Find(Direction direction, const DeviceId* id, DeviceId* resolved);

  const std::vector<std::unique_ptr<IAudioPlatform>> backends_;
};

std::unique_ptr<AudioPlatform> CreateAudioPlatform(const AudioBackendRegistry& registry,
                                                   const AudioPlatformOptions& options);

}  // namespace platform::audio
