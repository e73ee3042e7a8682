/*
 * Keeps the process-wide registries of input and output registrars by name, the start-up hooks by
 * priority and the cached device-name lists, all behind one mutex reached through a function-local
 * static. Registrar and hook constructors enter themselves, and destructors remove the entry only
 * while it still points at them. createBackEnd picks a registrar under the registry lock, writes
 * the chosen system name back to AudioState, then builds the back end with no lock held. Listing
 * and selection resolve the registrar named by the state's audioSystem. The Linux registrars read
 * devices from the shared platform that Platform() builds lazily under its own mutex.
 */
#include "Audio/AudioBackends.h"

#include "Audio/AudioInput.h"
#include "Audio/AudioOutput.h"
#include "Audio/AudioState.h"
#include "Audio/DXAudioInput.h"
#include "Audio/DXAudioOutput.h"
#include "ServiceDispatch.h"
#include "audio/AudioPlatform.h"

#include <CommonDll/AssertLogger.h>
#include <CommonDll/Clock.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace {

namespace pa = platform::audio;

// The registries, hooks and caches. Function-local so that registrars and hooks built by
// static initialisers in any order find it constructed (and it outlives them).
struct Registry {
  std::mutex mutex;  // leaf lock; never held while calling a registrar or a hook
  std::map<std::u16string, AudioInputRegistrar*> inputs;
  std::map<std::u16string, AudioOutputRegistrar*> outputs;
  std::map<int, DeferInit*> hooks;
  // Set by the first runDeferredStartup; nothing here clears it, so the hooks' onStartup runs at
  // most once per process.
  bool startedUp = false;
  // An empty cache means "not read yet", so a listing that comes back empty is read again on the
  // next call.
  std::vector<std::u16string> inputNames;
  std::vector<std::u16string> outputNames;
};

// C++ guarantees the static is constructed once, thread-safely, on the first call.
Registry& Reg() {
  static Registry registry;
  return registry;
}

std::mutex g_platformMutex;
std::shared_ptr<pa::IAudioPlatform> g_platform;  // guarded by g_platformMutex

std::u16string AudioSystemName() {
  AudioState& state = AudioState::Get();
  MutexLocker locker(&state.lock);
  return state.audioSystem;
}

// Returns a copy, so the caller converts it after state.lock is released.
std::vector<uint8_t> ChosenId(pa::Direction direction) {
  AudioState& state = AudioState::Get();
  MutexLocker locker(&state.lock);
  return direction == pa::Direction::kCapture ? state.inputDeviceId : state.outputDeviceId;
}

// The devices of `direction`, ordered around the chosen device, else the default one.
std::vector<AudioDeviceEntry> ListPlatformDevices(pa::Direction direction) {
  std::shared_ptr<pa::IAudioPlatform> platform = AudioBackends::Platform();
  const std::vector<pa::DeviceInfo> devices = platform->ListDevices(direction);
  pa::DeviceId reference{};
  // The stored id counts only when it has exactly the platform id's size; an empty id falls back
  // to the platform default, and if that fails too the reference is null and the listing keeps the
  // platform's order.
  bool haveReference = AudioBackends::ToDeviceId(ChosenId(direction), &reference);
  if (!haveReference) haveReference = platform->DefaultDevice(direction, &reference);
  return AudioBackends::OrderDevices(devices, haveReference ? &reference : nullptr);
}

// The registrar with the highest priority; of equal priorities the first in name order.
template <class Registrar>
Registrar* HighestPriority(const std::map<std::u16string, Registrar*>& map) {
  Registrar* best = nullptr;
  for (const auto& [name, registrar] : map) {
    // Strict > keeps the earlier entry on a tie, e.g. {"A":1, "B":1, "C":0} gives A.
    if (best == nullptr || registrar->priority > best->priority) best = registrar;
  }
  return best;
}

// Caller holds the registry lock. Example: choice u"X" unregistered, systemName u"Linux"
// registered: Linux is returned and systemName is unchanged. An empty map returns null and leaves
// systemName alone.
template <class Registrar>
Registrar* Choose(const std::map<std::u16string, Registrar*>& map, const std::u16string& choice,
                  std::u16string& systemName) {
  if (map.empty()) return nullptr;
  if (!choice.empty()) {
    auto it = map.find(choice);
    if (it != map.end()) {
      systemName = choice;
      return it->second;
    }
  }
  auto it = map.find(systemName);
  if (it != map.end()) return it->second;
  Registrar* best = HighestPriority(map);
  if (best != nullptr) systemName = best->name;
  return best;
}

// The registrar of `map` named `name`, looked up under the registry lock.
template <class Registrar>
Registrar* Named(const std::map<std::u16string, Registrar*>& map, const std::u16string& name) {
  // std::mutex is not recursive, so Named must never be called with the registry lock already
  // held.
  std::lock_guard<std::mutex> lock(Reg().mutex);
  auto it = map.find(name);
  return it == map.end() ? nullptr : it->second;
}

// The cache is checked under the lock, the registrar is listed outside it (listDevices calls out
// to the platform), and the result is stored under the lock again. If another call filled the
// cache in between, that copy is kept.
template <class Registrar>
std::vector<std::u16string> ListNames(std::map<std::u16string, Registrar*>& map,
                                      std::vector<std::u16string>& cache) {
  Registry& reg = Reg();
  {
    std::lock_guard<std::mutex> lock(reg.mutex);
    if (!cache.empty()) return cache;
  }
  Registrar* registrar = Named(map, AudioSystemName());
  if (registrar == nullptr) return {};
  std::vector<std::u16string> names;
  for (const AudioDeviceEntry& entry : registrar->listDevices()) {
    names.push_back(Utf8ToUtf16(entry.name));
  }
  std::lock_guard<std::mutex> lock(reg.mutex);
  if (cache.empty()) cache = std::move(names);
  return cache;
}

// The listing is read fresh on each call and puts the chosen device first, so `index` refers to
// the current order, which can differ from names cached earlier. Example: 3 devices and index 5 or
// -1 both pick device 0.
template <class Registrar>
void SelectByIndex(std::map<std::u16string, Registrar*>& map, int index) {
  Registrar* registrar = Named(map, AudioSystemName());
  if (registrar == nullptr) return;
  const std::vector<AudioDeviceEntry> devices = registrar->listDevices();
  if (devices.empty()) return;
  if (index < 0 || static_cast<size_t>(index) >= devices.size()) index = 0;
  registrar->selectDevice(devices[static_cast<size_t>(index)].id, AudioState::Get());
}

// ---- The Linux back end ----------------------------------------------------------------

class LinuxInputRegistrar final : public AudioInputRegistrar {
 public:
  // The base constructor enters this registrar under u"Linux" with priority 0.
  LinuxInputRegistrar() : AudioInputRegistrar(kLinuxAudioSystem) {}
  std::shared_ptr<AudioInput> createInput() override {
    // Each input takes the platform current at creation, so a later SetPlatform affects only
    // inputs created afterwards.
    return std::make_shared<DXAudioInput>(AudioBackends::Platform());
  }
  std::vector<AudioDeviceEntry> listDevices() override {
    return ListPlatformDevices(pa::Direction::kCapture);
  }
  void selectDevice(const std::vector<uint8_t>& id, AudioState& state) override {
    MutexLocker locker(&state.lock);
    state.inputDeviceId = id;
  }
};

class LinuxOutputRegistrar final : public AudioOutputRegistrar {
 public:
  LinuxOutputRegistrar() : AudioOutputRegistrar(kLinuxAudioSystem) {}
  std::shared_ptr<AudioOutput> createOutput() override {
    return std::make_shared<DXAudioOutput>(AudioBackends::Platform());
  }
  std::vector<AudioDeviceEntry> listDevices() override {
    return ListPlatformDevices(pa::Direction::kPlayback);
  }
  void selectDevice(const std::vector<uint8_t>& id, AudioState& state) override {
    MutexLocker locker(&state.lock);
    state.outputDeviceId = id;
  }
};

// Registered at load; creates the Linux registrars when the audio engine starts. They then
// live until the module is unloaded.
class LinuxAudioInit final : public DeferInit {
 public:
  // Priority 0: a later DeferInit with priority 0 replaces this hook in the map.
  LinuxAudioInit() : DeferInit(0) {}
  void onStartup() override {
    // The checks keep the existing registrars if onStartup is called again.
    if (!input_) input_ = std::make_unique<LinuxInputRegistrar>();
    if (!output_) output_ = std::make_unique<LinuxOutputRegistrar>();
  }
  void onShutdown() override {
    // Destroying the registrars removes them from both registries through their destructors.
    input_.reset();
    output_.reset();
  }

 private:
  std::unique_ptr<LinuxInputRegistrar> input_;
  std::unique_ptr<LinuxOutputRegistrar> output_;
};

// Constructed at load, it registers the hook; the registrars appear only when the hook's onStartup
// runs.
LinuxAudioInit g_linuxAudioInit;

}  // namespace

// ---- Registrars and hooks ------------------------------------------------------------

AudioInputRegistrar::AudioInputRegistrar(std::u16string registrarName, int registrarPriority)
    : name(std::move(registrarName)), priority(registrarPriority) {
  Registry& reg = Reg();
  std::lock_guard<std::mutex> lock(reg.mutex);
  // operator[] replaces a registrar of the same name; the replaced one stays alive but is no
  // longer found.
  reg.inputs[name] = this;
}

AudioInputRegistrar::~AudioInputRegistrar() {
  Registry& reg = Reg();
  std::lock_guard<std::mutex> lock(reg.mutex);
  auto it = reg.inputs.find(name);
  // The entry is erased only if it still points here, so destroying a replaced registrar leaves
  // its replacement registered.
  if (it != reg.inputs.end() && it->second == this) reg.inputs.erase(it);
}

bool AudioInputRegistrar::canSupport(int /*option*/) const { return true; }

AudioOutputRegistrar::AudioOutputRegistrar(std::u16string registrarName, int registrarPriority)
    : name(std::move(registrarName)), priority(registrarPriority) {
  Registry& reg = Reg();
  std::lock_guard<std::mutex> lock(reg.mutex);
  reg.outputs[name] = this;
}

AudioOutputRegistrar::~AudioOutputRegistrar() {
  Registry& reg = Reg();
  std::lock_guard<std::mutex> lock(reg.mutex);
  auto it = reg.outputs.find(name);
  if (it != reg.outputs.end() && it->second == this) reg.outputs.erase(it);
}

DeferInit::DeferInit(int hookPriority) : priority(hookPriority) {
  Registry& reg = Reg();
  std::lock_guard<std::mutex> lock(reg.mutex);
  // An equal priority overwrites the earlier hook, which then never runs.
  reg.hooks[priority] = this;
}

DeferInit::~DeferInit() {
  Registry& reg = Reg();
  std::lock_guard<std::mutex> lock(reg.mutex);
  auto it = reg.hooks.find(priority);
  if (it != reg.hooks.end() && it->second == this) reg.hooks.erase(it);
}

// ---- Creation, start-up, devices -----------------------------------------------------

template <>
std::shared_ptr<AudioInput> createBackEnd<AudioInput>(const std::u16string& choice) {
  AudioState& state = AudioState::Get();
  std::u16string system;
  {
    MutexLocker locker(&state.lock);
    system = state.inputSystem;
  }
  AudioInputRegistrar* registrar = nullptr;
  {
    std::lock_guard<std::mutex> lock(Reg().mutex);
    // Choose may rewrite `system`. The state lock and the registry lock are taken one after the
    // other, never nested.
    registrar = Choose(Reg().inputs, choice, system);
  }
  if (registrar == nullptr) return nullptr;
  {
    MutexLocker locker(&state.lock);
    // Recorded even if createInput later returns null.
    state.inputSystem = system;
  }
  // Called with no lock held, because creating an input may reach Platform(), which can block
  // while it connects.
  return registrar->createInput();
}

template <>
std::shared_ptr<AudioOutput> createBackEnd<AudioOutput>(const std::u16string& choice) {
  AudioState& state = AudioState::Get();
  std::u16string system;
  {
    MutexLocker locker(&state.lock);
    system = state.outputSystem;
  }
  AudioOutputRegistrar* registrar = nullptr;
  {
    std::lock_guard<std::mutex> lock(Reg().mutex);
    registrar = Choose(Reg().outputs, choice, system);
  }
  // Same sequence as the input case, against the output registry and outputSystem.
  if (registrar == nullptr) return nullptr;
  {
    MutexLocker locker(&state.lock);
    state.outputSystem = system;
  }
  return registrar->createOutput();
}

void runDeferredStartup() {
  std::vector<DeferInit*> hooks;
  {
    Registry& reg = Reg();
    std::lock_guard<std::mutex> lock(reg.mutex);
    // The flag is set before any hook runs, so a second call returns at once even while the first
    // is still running hooks.
    if (reg.startedUp) return;
    reg.startedUp = true;
    for (const auto& [priority, hook] : reg.hooks) hooks.push_back(hook);
  }
  // Hooks run outside the lock: LinuxAudioInit::onStartup constructs registrars whose constructors
  // take the registry lock, which would deadlock here.
  for (DeferInit* hook : hooks) hook->onStartup();
}

std::vector<std::u16string> ListInputDevices() { return ListNames(Reg().inputs, Reg().inputNames); }

std::vector<std::u16string> ListOutputDevices() {
  return ListNames(Reg().outputs, Reg().outputNames);
}

void SelectInputDevice(int index) { SelectByIndex(Reg().inputs, index); }

void SelectOutputDevice(int index) { SelectByIndex(Reg().outputs, index); }

namespace AudioBackends {

std::shared_ptr<pa::IAudioPlatform> Platform() {
  std::lock_guard<std::mutex> lock(g_platformMutex);
  // Built under g_platformMutex, so concurrent first callers wait and only one platform is
  // created.
  if (!g_platform) {
    pa::AudioPlatformOptions options;
    options.virtualConfig = pa::VirtualAudioConfig::FromEnvironment();
    options.virtualConfig.clock = &Clock::Get();
    std::shared_ptr<pa::AudioPlatform> joined =
        pa::CreateAudioPlatform(pa::AudioBackendRegistry::WithBuiltins(), options);
    std::string names;
    for (const std::string& name : joined->BackendNames()) {
      // Joins the names with commas, e.g. {"a", "b"} becomes "a, b".
      names += names.empty() ? name : ", " + name;
    }
    g_Logger.LogAssert("AudioBackends: audio platform with %s", names.c_str());
    g_platform = std::move(joined);
  }
  // Returns a copy of the shared pointer, so the caller keeps this platform alive even if
  // SetPlatform replaces it.
  return g_platform;
}

void SetPlatform(std::shared_ptr<pa::IAudioPlatform> platform) {
  std::lock_guard<std::mutex> lock(g_platformMutex);
  g_platform = std::move(platform);
}

bool ToDeviceId(const std::vector<uint8_t>& bytes, pa::DeviceId* out) {
  // Sizes must match exactly; on a mismatch (e.g. 15 or 0 bytes) `out` is left untouched.
  if (bytes.size() != out->size()) return false;
  std::copy(bytes.begin(), bytes.end(), out->begin());
  return true;
}

std::vector<AudioDeviceEntry> OrderDevices(const std::vector<pa::DeviceInfo>& devices,
                                           const pa::DeviceId* reference) {
  std::vector<AudioDeviceEntry> ordered;
  ordered.reserve(devices.size());
  // Pass 0 takes the entries whose id matches and pass 1 takes the rest. Example: [A, B, C] with
  // reference B gives [B, A, C]. With a null reference nothing matches and the order is unchanged.
  for (int pass = 0; pass < 2; ++pass) {
    for (const pa::DeviceInfo& device : devices) {
      const bool matches = reference != nullptr && device.id == *reference;
      if (matches == (pass == 0)) {
        ordered.push_back({device.name, std::vector<uint8_t>(device.id.begin(), device.id.end())});
      }
    }
  }
  return ordered;
}

void ResetDeviceCachesForTesting() {
  Registry& reg = Reg();
  std::lock_guard<std::mutex> lock(reg.mutex);
  // With the caches empty, the next ListNames call lists the devices again.
  reg.inputNames.clear();
  reg.outputNames.clear();
}

}  // namespace AudioBackends
