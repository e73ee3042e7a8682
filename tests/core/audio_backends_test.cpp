// The back-end registries: creation with its fallbacks, device ordering, listing and
// selection by index, and the engine's handle on the input over the Linux back end.
#include "Audio/AudioBackends.h"
#include "Audio/AudioInput.h"
#include "Audio/AudioState.h"
#include "Audio/TestRecording.h"
#include "audio/virtual/VirtualAudio.h"

#include <CommonDll/Clock.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace pa = platform::audio;

// Builds a device id with every byte set to `tag`; the selection cases compare the id the state
// records with `Bytes(tag)`, so `Id(n)` and `Bytes(n)` name the same device.
pa::DeviceId Id(uint8_t tag) {
  pa::DeviceId id{};
  id.fill(tag);
  return id;
}

std::vector<uint8_t> Bytes(uint8_t tag) { return std::vector<uint8_t>(16, tag); }

// An input whose controls all report failure and whose thread body returns at once; its destructor
// waits for that thread before the object goes away.
class NullInput final : public AudioInput {
 public:
  ~NullInput() override { StopAndWaitForThread(); }
  bool setMicVolume(int) override { return false; }
  int getMicVolume() override { return 0; }
  bool setMicEnabled(bool) override { return false; }
  bool getMicMuted(bool*) override { return false; }

 protected:
  void Run() override {}
};

// Counts each `createInput` call so a test can tell which registrar the fallback chose; it lists
// no devices and ignores selection.
class CountingInputRegistrar final : public AudioInputRegistrar {
 public:
  CountingInputRegistrar(std::u16string name, int priority)
      : AudioInputRegistrar(std::move(name), priority) {}
  std::shared_ptr<AudioInput> createInput() override {
    ++created;
    return std::make_shared<NullInput>();
  }
  std::vector<AudioDeviceEntry> listDevices() override { return {}; }
  void selectDevice(const std::vector<uint8_t>&, AudioState&) override {}
  int created = 0;
};

// An output registrar of priority 0 whose `createOutput` returns nullptr, so a test can show that
// the system name is recorded even when nothing is made.
class CountingOutputRegistrar final : public AudioOutputRegistrar {
 public:
  explicit CountingOutputRegistrar(std::u16string name)
      : AudioOutputRegistrar(std::move(name), 0) {}
  std::shared_ptr<AudioOutput> createOutput() override {
    ++created;
    return nullptr;
  }
  std::vector<AudioDeviceEntry> listDevices() override { return {}; }
  void selectDevice(const std::vector<uint8_t>&, AudioState&) override {}
  int created = 0;
};

// Devices a test can change; the default capture device is `defaultCapture`.
class ListedPlatform final : public pa::IAudioPlatform {
 public:
  // Returned only for the capture direction; playback listings are always empty.
  std::vector<pa::DeviceInfo> capture;
  std::optional<pa::DeviceId> defaultCapture;

  const char* Name() const override { return "Listed"; }
  std::vector<pa::DeviceInfo> ListDevices(pa::Direction direction) override {
    return direction == pa::Direction::kCapture ? capture : std::vector<pa::DeviceInfo>{};
  }
  // Reports false, leaving `*id` untouched, for playback or while `defaultCapture` is unset.
  bool DefaultDevice(pa::Direction direction, pa::DeviceId* id) override {
    if (direction != pa::Direction::kCapture || !defaultCapture) return false;
    *id = *defaultCapture;
    return true;
  }
  // Opens nothing: listing and selection need only the device list.
  std::unique_ptr<pa::ICaptureDevice> OpenCapture(const pa::DeviceId*) override { return nullptr; }
  std::unique_ptr<pa::IPlaybackDevice> OpenPlayback(const pa::DeviceId*) override {
    return nullptr;
  }
  std::unique_ptr<pa::IMicrophoneControl> OpenMicrophone(const pa::DeviceId*) override {
    return nullptr;
  }
  std::unique_ptr<pa::ISpeakerControl> OpenSpeaker(const pa::DeviceId*) override {
    return nullptr;
  }
};

class AudioBackendsTest : public ::testing::Test {
 protected:
  // A path below `/dev/null` can never be created, so the inputs made here write no debug WAV.
  void SetUp() override {
    SetDebugRecordingPath("/dev/null/no-debug-wav");  // the inputs here need no file
    AudioInputEngine::Init();  // registers the Linux back end
    // Device listings are cached across tests, so each test starts from an empty cache.
    AudioBackends::ResetDeviceCachesForTesting();
  }
  // `state_` is the process-wide `AudioState`, so every test puts back the system names, the
  // chosen input and the default system.
  void TearDown() override {
    {
      MutexLocker locker(&state_.lock);
      state_.inputSystem.clear();
      state_.outputSystem.clear();
      state_.audioSystem = kLinuxAudioSystem;
      state_.inputDeviceId.clear();
    }
    // Drops the test platform so the next test does not list its devices.
    AudioBackends::SetPlatform(nullptr);
    AudioBackends::ResetDeviceCachesForTesting();
    SetDebugRecordingPath("");
  }
  std::u16string InputSystem() {
    MutexLocker locker(&state_.lock);
    return state_.inputSystem;
  }
  std::vector<uint8_t> ChosenInput() {
    MutexLocker locker(&state_.lock);
    return state_.inputDeviceId;
  }

  // Shared with the code under test; each read or write here holds `state_.lock`.
  AudioState& state_ = AudioState::Get();
};

// Worked trace of the last case: neither "Nope" nor "Gone" is registered, so the highest priority
// wins; Beta and Gamma tie at 50 and Beta comes first by name, and "Beta" becomes the input
// system.
TEST_F(AudioBackendsTest, CreationFallsBackFromTheChoiceToTheSystemNameToTheHighestPriority) {
  CountingInputRegistrar alpha(u"Alpha", 10), beta(u"Beta", 50), gamma(u"Gamma", 50);
  struct Case {
    std::u16string choice;
    std::u16string systemBefore;
    CountingInputRegistrar* expected;
    std::u16string systemAfter;
  };
  const Case cases[] = {
      {u"Alpha", u"Gamma", &alpha, u"Alpha"},  // a registered choice wins and is recorded
      {u"Nope", u"Gamma", &gamma, u"Gamma"},   // then the current system name
      {u"", u"Alpha", &alpha, u"Alpha"},
      {u"Nope", u"Gone", &beta, u"Beta"},  // then the highest priority, first by name
  };
  for (const Case& c : cases) {
    // Narrows each UTF-16 unit to `char`, which is enough for these ASCII names.
    SCOPED_TRACE(std::string(c.choice.begin(), c.choice.end()));
    {
      MutexLocker locker(&state_.lock);
      state_.inputSystem = c.systemBefore;
    }
    // Taking the count per case proves that exactly one creation lands on the expected registrar.
    const int before = c.expected->created;
    EXPECT_NE(createBackEnd<AudioInput>(c.choice), nullptr);
    EXPECT_EQ(c.expected->created, before + 1);
    EXPECT_EQ(InputSystem(), c.systemAfter);
  }
  // Four cases give four creations in all, so no case created through a second registrar.
  EXPECT_EQ(alpha.created + beta.created + gamma.created, 4);
}

TEST_F(AudioBackendsTest, TheFirstOutputCreationRecordsTheOutputSystem) {
  CountingOutputRegistrar only(u"OnlyOut");
  // A registrar that makes nothing gives an empty owner; the name is still recorded.
  EXPECT_EQ(createBackEnd<AudioOutput>(u"OnlyOut"), nullptr);
  // The name is recorded in `outputSystem` even though the owner came back empty.
  EXPECT_EQ(only.created, 1);
  MutexLocker locker(&state_.lock);
  EXPECT_EQ(state_.outputSystem, u"OnlyOut");
}

// Worked example: reference 3 moves "three" to the front and keeps "one, two" in order; a null or
// unlisted reference leaves the platform's order.
TEST_F(AudioBackendsTest, ListingPutsTheChosenOrDefaultDeviceFirst) {
  const std::vector<pa::DeviceInfo> devices = {{"one", Id(1)}, {"two", Id(2)}, {"three", Id(3)}};
  struct Case {
    std::optional<uint8_t> reference;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {2, {"two", "one", "three"}},
      {3, {"three", "one", "two"}},
      {{}, {"one", "two", "three"}},
      {9, {"one", "two", "three"}},  // a reference that is not listed
  };
  for (const Case& c : cases) {
    // With no reference the id is built but not passed; nullptr goes instead.
    const pa::DeviceId reference = Id(c.reference.value_or(0));
    std::vector<std::string> names;
    for (const AudioDeviceEntry& entry :
         AudioBackends::OrderDevices(devices, c.reference ? &reference : nullptr)) {
      names.push_back(entry.name);
    }
    EXPECT_EQ(names, c.order);
  }
}

// Index counts in the ordered listing: the chosen device first, else the platform default. For
// example, nothing chosen and default 2 gives [two, one, three], so index 1 is "one"; an index
// past either end gives the first entry.
TEST_F(AudioBackendsTest, SelectionByIndexCountsInTheOrderedListing) {
  auto platform = std::make_shared<ListedPlatform>();
  platform->capture = {{"one", Id(1)}, {"two", Id(2)}, {"three", Id(3)}};
  platform->defaultCapture = Id(2);
  AudioBackends::SetPlatform(platform);
  struct Case {
    std::vector<uint8_t> chosenBefore;
    int index;
    std::vector<uint8_t> chosenAfter;
  };
  const Case cases[] = {
      {{}, 1, Bytes(1)},        // [two, one, three]: index 1 is "one"
      {{}, 0, Bytes(2)},        // the default device
      {Bytes(3), 2, Bytes(2)},  // [three, one, two]
      {Bytes(3), 7, Bytes(3)},  // beyond the end: the first entry
      {{}, -4, Bytes(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    {
      MutexLocker locker(&state_.lock);
      state_.inputDeviceId = c.chosenBefore;
    }
    SelectInputDevice(c.index);
    EXPECT_EQ(ChosenInput(), c.chosenAfter);
  }
  // After the last case the chosen id is `Bytes(2)`, and an empty listing must leave it there.
  platform->capture.clear();
  SelectInputDevice(0);  // an empty listing changes nothing
  EXPECT_EQ(ChosenInput(), Bytes(2));
}

TEST_F(AudioBackendsTest, DeviceNamesAreConvertedAndCachedAfterTheFirstListing) {
  auto platform = std::make_shared<ListedPlatform>();
  AudioBackends::SetPlatform(platform);
  // Nothing is cached here, so the next call lists the platform again.
  EXPECT_TRUE(ListInputDevices().empty());  // an empty listing is not cached
  // The second name holds a byte that is not valid UTF-8; the expected list shows it turned into
  // U+FFFD.
  platform->capture = {{"Mikrofon \xC3\xBC", Id(1)}, {"bad \xFF", Id(2)}};
  const std::vector<std::u16string> expected = {u"Mikrofon \u00FC", u"bad \uFFFD"};
  EXPECT_EQ(ListInputDevices(), expected);
  // The cached listing is returned, so the device added later stays unseen until the cache is
  // reset.
  platform->capture.push_back({"plugged in later", Id(3)});
  EXPECT_EQ(ListInputDevices(), expected);
  {
    MutexLocker locker(&state_.lock);
    // With an unregistered system name and a fresh cache, listing yields nothing and selection
    // records no id.
    state_.audioSystem = u"NotRegistered";
  }
  AudioBackends::ResetDeviceCachesForTesting();
  EXPECT_TRUE(ListInputDevices().empty());
  SelectInputDevice(0);
  EXPECT_TRUE(ChosenInput().empty());
}

TEST_F(AudioBackendsTest, InputEngineRunsTheLinuxInputOverTheVirtualMicrophone) {
  // The clock is never advanced, so the capture thread only waits, and the input level stays 0.
  ManualClock deviceClock;  // the virtual devices stand still; the capture thread just waits
  pa::VirtualAudioConfig config;
  config.clock = &deviceClock;
  AudioBackends::SetPlatform(std::make_shared<pa::VirtualAudioPlatform>(config));
  {
    MutexLocker locker(&state_.lock);
    // Clears any input left by earlier tests so the engine builds its own after `Init`.
    state_.input.reset();
  }
  AudioInputEngine::ResetForTesting();
  // The reset engine has no input yet, so `Start` fails and `Get` is null.
  EXPECT_FALSE(AudioInputEngine::Start());  // before Init
  EXPECT_EQ(AudioInputEngine::Get(), nullptr);

  AudioInputEngine::Init();
  AudioInputEngine::SetMicVolume(100);
  const std::shared_ptr<AudioInput> input = AudioInputEngine::Get();
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(AudioInputEngine::GetMicVolume(), 100);
  EXPECT_TRUE(AudioInputEngine::SetMicEnabled(false));
  bool muted = false;
  EXPECT_TRUE(AudioInputEngine::GetMicMuted(&muted));
  EXPECT_TRUE(muted);
  EXPECT_EQ(AudioInputEngine::GetInputLevel(), 0);

  EXPECT_TRUE(AudioInputEngine::Start());
  EXPECT_TRUE(AudioInputEngine::IsStarted());
  AudioInputEngine::Stop();
  EXPECT_FALSE(AudioInputEngine::IsStarted());
  // Stopping keeps the same input object, and a second `Start` succeeds on it.
  EXPECT_EQ(AudioInputEngine::Get(), input);  // the input stays and starts again
  EXPECT_TRUE(AudioInputEngine::Start());
  AudioInputEngine::Stop();

  // Re-enables the microphone and drops the input so later tests start with an unmuted, empty
  // engine.
  AudioInputEngine::SetMicEnabled(true);
  {
    MutexLocker locker(&state_.lock);
    state_.input.reset();
  }
  AudioInputEngine::ResetForTesting();
}

}  // namespace
