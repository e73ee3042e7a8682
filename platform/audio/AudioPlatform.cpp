/*
 * Builds one composite audio platform out of the registered back ends. The registry keeps its
 * entries sorted by descending priority, then by name. CreateAudioPlatform calls each factory in
 * that order and keeps only the back ends it gets, so earlier entries win wherever more than one
 * back end could answer. AudioPlatform forwards each request to one back end: the back end that
 * can supply the default device, or the first one that lists the requested id.
 */
#include "audio/AudioPlatform.h"

#include "audio/pulse/PulseAudioPlatform.h"

#include <CommonDll/AssertLogger.h>

#include <algorithm>

namespace platform::audio {

// PulseAudio at priority 100 sorts ahead of Virtual at 0, so its default devices are preferred.
AudioBackendRegistry AudioBackendRegistry::WithBuiltins() {
  AudioBackendRegistry registry;
  registry.Register("PulseAudio", 100, [](const AudioPlatformOptions& options) {
    return CreatePulseAudioPlatform(options);
  });
  registry.Register("Virtual", 0, [](const AudioPlatformOptions& options) {
    return std::unique_ptr<IAudioPlatform>(
        std::make_unique<VirtualAudioPlatform>(options.virtualConfig));
  });
  return registry;
}

void AudioBackendRegistry::Register(const std::string& name, int priority,
                                    AudioBackendFactory factory) {
  // Removing any entry of the same name first makes re-registering replace that entry instead of
  // adding a second one.
  Unregister(name);
  entries_.push_back({name, priority, std::move(factory)});
  // Higher priority comes first, and ties are ordered by name; e.g. ("B",5), ("A",5), ("C",9) end
  // up as C, A, B.
  std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
    return a.priority != b.priority ? a.priority > b.priority : a.name < b.name;
  });
}

void AudioBackendRegistry::Unregister(const std::string& name) {
  std::erase_if(entries_, [&](const Entry& e) { return e.name == name; });
}

std::vector<std::string> AudioBackendRegistry::Names() const {
  std::vector<std::string> names;
  for (const Entry& e : entries_) names.push_back(e.name);
  return names;
}

AudioPlatform::AudioPlatform(std::vector<std::unique_ptr<IAudioPlatform>> backends)
    : backends_(std::move(backends)) {}

const char* AudioPlatform::Name() const {
  // Returns an empty name when no back end was available.
  return backends_.empty() ? "" : backends_.front()->Name();
}

std::vector<std::string> AudioPlatform::BackendNames() const {
  std::vector<std::string> names;
  for (const auto& b : backends_) names.emplace_back(b->Name());
  return names;
}

std::vector<DeviceInfo> AudioPlatform::ListDevices(Direction direction) {
  std::vector<DeviceInfo> all;
  for (const auto& b : backends_) {
    std::vector<DeviceInfo> some = b->ListDevices(direction);
    // Devices are concatenated without removing duplicates; an id listed by two back ends appears
    // twice, and Find uses the first.
    all.insert(all.end(), some.begin(), some.end());
  }
  return all;
}

bool AudioPlatform::DefaultDevice(Direction direction, DeviceId* id) {
  DeviceId resolved;
  if (id == nullptr || Find(direction, nullptr, &resolved) == nullptr) return false;
  *id = resolved;
  return true;
}

IAudioPlatform* AudioPlatform::Find(Direction direction, const DeviceId* id,
                                    DeviceId* resolved) {
  for (const auto& b : backends_) {
    // With a null id, the result is the default device of the first back end that reports one.
    if (id == nullptr) {
      if (b->DefaultDevice(direction, resolved)) return b.get();
      continue;
    }
    // The device list is fetched again on every lookup, so an id matches only what the back end
    // currently lists.
    for (const DeviceInfo& device : b->ListDevices(direction)) {
      if (device.id == *id) {
        *resolved = *id;
        return b.get();
      }
    }
  }
  return nullptr;
}

std::unique_ptr<ICaptureDevice> AudioPlatform::OpenCapture(const DeviceId* id) {
  DeviceId resolved;
  IAudioPlatform* backend = Find(Direction::kCapture, id, &resolved);
  // The back end is always given the resolved, non-null id, so it opens exactly the device chosen
  // here, even for a default request.
  return backend != nullptr ? backend->OpenCapture(&resolved) : nullptr;
}

std::unique_ptr<IPlaybackDevice> AudioPlatform::OpenPlayback(const DeviceId* id) {
  DeviceId resolved;
  IAudioPlatform* backend = Find(Direction::kPlayback, id, &resolved);
  return backend != nullptr ? backend->OpenPlayback(&resolved) : nullptr;
}

std::unique_ptr<IMicrophoneControl> AudioPlatform::OpenMicrophone(const DeviceId* id) {
  DeviceId resolved;
  // The microphone control is resolved among capture devices, while the speaker control is
  // resolved among playback devices.
  IAudioPlatform* backend = Find(Direction::kCapture, id, &resolved);
  return backend != nullptr ? backend->OpenMicrophone(&resolved) : nullptr;
}

std::unique_ptr<ISpeakerControl> AudioPlatform::OpenSpeaker(const DeviceId* id) {
  DeviceId resolved;
  IAudioPlatform* backend = Find(Direction::kPlayback, id, &resolved);
  return backend != nullptr ? backend->OpenSpeaker(&resolved) : nullptr;
}

std::unique_ptr<AudioPlatform> CreateAudioPlatform(const AudioBackendRegistry& registry,
                                                   const AudioPlatformOptions& options) {
  std::vector<std::unique_ptr<IAudioPlatform>> backends;
  for (const AudioBackendRegistry::Entry& entry : registry.Entries()) {
    std::unique_ptr<IAudioPlatform> backend = entry.factory(options);
    // A factory that returns null is left out; if every factory does, every Open returns null.
    if (backend == nullptr) {
      g_Logger.LogAssert("AudioPlatform: back end %s is not available\n", entry.name.c_str());
      continue;
    }
    g_Logger.LogAssert("AudioPlatform: back end %s is available\n", entry.name.c_str());
    backends.push_back(std::move(backend));
  }
  return std::make_unique<AudioPlatform>(std::move(backends));
}

}  // namespace platform::audio
