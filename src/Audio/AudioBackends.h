// The audio back-end registries, the deferred start-up hooks, device listing and selection,
// and the process-wide device platform the Linux back ends open their devices on.
//
// Contract:
// - Back ends announce themselves through registrars: constructing an AudioInputRegistrar or
//   AudioOutputRegistrar enters it under its name in the direction's registry (replacing an
//   entry of the same name); destroying it removes the entry. A registry exists while it has
//   at least one registrar.
// - DeferInit hooks are collected in one process-wide map by priority (ascending order,
//   later hooks with an equal priority replace earlier ones). runDeferredStartup calls
//   onStartup of every hook in that order, once per process (later calls do nothing), when
//   the audio state is set up by the first Init of either direction.
// - The "Linux" start-up hook is a static object registered at load; its onStartup creates
//   the Linux input registrar (creates DXAudioInput) and output registrar (creates
//   DXAudioOutput), both under u"Linux", over the process-wide platform.
// - Registries, hooks and device-name caches are touched from the host's thread (services,
//   engine start-up) and guarded by one internal registry lock (a leaf, held only for lookups
//   and copies; a registrar's createInput/createOutput and listDevices run outside it).
// - Platform(): the joined platform of platform::audio (sound server first, virtual devices
//   last), created on first use (may block up to the sound server's connect deadline, so the
//   first call comes from the host's thread or a back end's thread start, never a real-time
//   loop). SetPlatform installs another one (hosts and tests), replacing the current one for
//   later opens; devices already open keep what they need alive. Any thread.
#pragma once

#include "audio/AudioDevice.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class AudioInput;
class AudioOutput;
class AudioState;

// One listed device: its display name (UTF-8, as the platform gives it) and its 16-byte id.
struct AudioDeviceEntry {
  std::string name;
  std::vector<uint8_t> id;
};

class AudioInputRegistrar {
 public:
  explicit AudioInputRegistrar(std::u16string name, int priority = 0);
  virtual ~AudioInputRegistrar();  // unregisters
  AudioInputRegistrar(const AudioInputRegistrar&) = delete;
  AudioInputRegistrar& operator=(const AudioInputRegistrar&) = delete;

  // A new input, or null when the back end cannot make one.
  virtual std::shared_ptr<AudioInput> createInput() = 0;
  // The devices of the direction: the chosen (else the default) device first, then the
  // others, each group in the platform's order.
  virtual std::vector<AudioDeviceEntry> listDevices() = 0;
  // Stores `id` as the chosen capture device in `state`.
  virtual void selectDevice(const std::vector<uint8_t>& id, AudioState& state) = 0;
  // Answers whether the back end can serve `option`; the Linux back end answers true.
  virtual bool canSupport(int option) const;

  const std::u16string name;
  const int priority;
};

class AudioOutputRegistrar {
 public:
  explicit AudioOutputRegistrar(std::u16string name, int priority = 0);
  virtual ~AudioOutputRegistrar();  // unregisters
  AudioOutputRegistrar(const AudioOutputRegistrar&) = delete;
  AudioOutputRegistrar& operator=(const AudioOutputRegistrar&) = delete;

  virtual std::shared_ptr<AudioOutput> createOutput() = 0;
  virtual std::vector<AudioDeviceEntry> listDevices() = 0;
  // Stores `id` as the chosen playback device in `state`.
  virtual void selectDevice(const std::vector<uint8_t>& id, AudioState& state) = 0;

  const std::u16string name;
  const int priority;
};

// Start-up work that waits until the audio engine starts.
class DeferInit {
 public:
  // Registers the hook under `priority`.
  explicit DeferInit(int priority = 0);
  virtual ~DeferInit();  // unregisters
  DeferInit(const DeferInit&) = delete;
  DeferInit& operator=(const DeferInit&) = delete;

  virtual void onStartup() {}
  virtual void onShutdown() {}

  const int priority;
};

// Name of the Linux back end, for both directions (the default of `audioSystem`).
inline constexpr char16_t kLinuxAudioSystem[] = u"Linux";

// Creates a new input (AudioInput) or output (AudioOutput) through the registrar named
// `choice`; else through the direction's current system name; else through the registrar
// with the highest priority (equal priorities: the first in name order), recording its name
// as the direction's system (`inputSystem` / `outputSystem`). Empty when the direction has
// no registrar or the registrar made nothing.
template <class T>
std::shared_ptr<T> createBackEnd(const std::u16string& choice);
template <>
std::shared_ptr<AudioInput> createBackEnd<AudioInput>(const std::u16string& choice);
template <>
std::shared_ptr<AudioOutput> createBackEnd<AudioOutput>(const std::u16string& choice);

// Calls onStartup of every hook in priority order; only the first call does anything.
void runDeferredStartup();

// Device names of the `audioSystem` back end, converted to UTF-16; the first non-empty
// listing is cached for the life of the process.
std::vector<std::u16string> ListInputDevices();
std::vector<std::u16string> ListOutputDevices();
// Chooses the device at `index` of the `audioSystem` back end's current listing; an index
// beyond the end (or negative) picks the first device; an empty listing changes nothing.
// Takes effect the next time the device is opened.
void SelectInputDevice(int index);
void SelectOutputDevice(int index);

namespace AudioBackends {

// The process-wide device platform (see the contract above). Never null.
std::shared_ptr<platform::audio::IAudioPlatform> Platform();
// Installs `platform` (null: the next Platform() call creates the joined platform again).
void SetPlatform(std::shared_ptr<platform::audio::IAudioPlatform> platform);

// The chosen device id of a state field as a platform id: true and `out` filled when the
// bytes are exactly 16 long.
bool ToDeviceId(const std::vector<uint8_t>& bytes, platform::audio::DeviceId* out);

// Orders a platform listing: the entries whose id equals `reference` first, then the
// others, each group in listing order.
std::vector<AudioDeviceEntry> OrderDevices(const std::vector<platform::audio::DeviceInfo>& devices,
                                           const platform::audio::DeviceId* reference);

// For tests: forget the device-name caches, so the next listing is read again.
void ResetDeviceCachesForTesting();

}  // namespace AudioBackends
