// An independent host: loads libAVModule.so with dlopen, as the chat client does, and drives
// it only through the exported functions and the public headers. The relay library and the
// support library are the same shared objects the module uses, so the in-process relay and
// the logger can be inspected from here. Every test loads a fresh copy of the module and
// checks that it unloads again, so module-wide settings start from their initial values.
#include "core/module_log_capture.h"

#include <avmodule/Module.h>
#include <avmodule/ServiceBlocks.h>
#include <avmodule/ServiceIds.h>

#include <Channel/InProcessRelay.h>
#include <Channel/RelayManger.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using module_test::AssertLine;
using module_test::LogCapture;

// ---- The host ABI, as compiled into this host ----
static_assert(offsetof(ModuleEvent, eventId) == 0);
// These static asserts pin the event record: routes at 4 and 6, three params from 8, the
// attachment pointer at 24, 32 bytes in all. They also pin the field offsets and block sizes the
// service tables below rely on, so a layout change fails the build.
static_assert(offsetof(ModuleEvent, routeA) == 4);
static_assert(offsetof(ModuleEvent, routeB) == 6);
static_assert(offsetof(ModuleEvent, param1) == 8);
static_assert(offsetof(ModuleEvent, param2) == 12);
static_assert(offsetof(ModuleEvent, param3) == 16);
static_assert(offsetof(ModuleEvent, attachment) == 24);
static_assert(sizeof(ModuleEvent) == 32);
static_assert(offsetof(avmodule::RelayCfgBlock, value3) == 12);
static_assert(offsetof(avmodule::VideoOppStartBlock, hwnd) == 20);
static_assert(offsetof(avmodule::AudioDeviceListBlock, recordDevices) == 2564);
static_assert(avmodule::ServiceBlockSize(SERVICE_GET_AUDIO_DEVICE_LIST) == 2565);
static_assert(avmodule::ServiceBlockSize(SERVICE_AV_AUDIO_STOP_SAFE) == 0);

using Bytes = std::vector<uint8_t>;

// Copies the value's bytes in host byte order, so the expected blocks match what the module writes
// in memory.
template <typename T>
Bytes Le(T value) {
  Bytes bytes(sizeof(T));
  std::memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}
Bytes I32(int32_t v) { return Le(v); }
Bytes U32(uint32_t v) { return Le(v); }
Bytes U16(uint16_t v) { return Le(v); }
Bytes I64(int64_t v) { return Le(v); }
Bytes U8(uint8_t v) { return Bytes{v}; }
// The 0xEE filler marks bytes a service must leave alone; any write there shows up in the
// whole-block compare.
Bytes Untouched(size_t n) { return Bytes(n, 0xEE); }  // bytes the service must not write
// Builds blocks field by field: I32(31) + U8(1) is five bytes.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Matches the single line Invoke logs for a service: its name, two spaces, "time = " and digits.
std::string InvokeLinePattern(uint32_t id) {
  return std::string("AVModule::Invoke - ") + avmodule::ServiceName(id) + R"(  time = \d+ )";
}

// Keeps a copy of each delivered event under a mutex, so deliveries from any thread can be
// counted.
class HostManager : public IModuleManager {
 public:
  void DeliverEvent(ModuleEvent* event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    delivered_.push_back(*event);
  }
  size_t Delivered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return delivered_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ModuleEvent> delivered_;
};

class ModuleHostTest : public ::testing::Test {
 protected:
  // RTLD_NOW makes a missing symbol fail here rather than at the first call, and RTLD_LOCAL keeps
  // the module's symbols out of the global scope so the fresh copy in each test is isolated. The
  // module is initialized with this host before any test body runs.
  void SetUp() override {
    library_ = dlopen(AV_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << dlerror();
    getModule_ = reinterpret_cast<GetModuleFunction>(dlsym(library_, "GetModule"));
    releaseModule_ = reinterpret_cast<ReleaseModuleFunction>(dlsym(library_, "ReleaseModule"));
    ASSERT_NE(getModule_, nullptr);
    ASSERT_NE(releaseModule_, nullptr);
    module_ = getModule_();
    ASSERT_NE(module_, nullptr);
    module_->Initialize(&host_);
  }

  // Destroy, release, then unload. The RTLD_NOLOAD probe returns a handle only if the library is
  // still mapped, and it adds a reference of its own, which is closed again.
  void TearDown() override {
    if (library_ == nullptr) return;
    if (module_ != nullptr) module_->DestroyInstance();
    releaseModule_();
    dlclose(library_);
    void* still = dlopen(AV_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(still, nullptr) << "the module stays loaded after dlclose";
    if (still != nullptr) dlclose(still);
  }

  // Returns null when no relay manager exists or its backend is not the in-process relay.
  InProcessRelay* Relay() {
    RelayManger* relay = RelayManger::Instance();
    return relay == nullptr ? nullptr : dynamic_cast<InProcessRelay*>(relay->Backend());
  }

  void* library_ = nullptr;
  GetModuleFunction getModule_ = nullptr;
  ReleaseModuleFunction releaseModule_ = nullptr;
  IModule* module_ = nullptr;
  HostManager host_;
};

// Reads the object's first word as its vtable and calls each slot as a plain function with the
// object as first argument. This checks the slot order host binaries depend on: Initialize 0,
// destroy 1, notify 2, event 3, Invoke 4, free event 5, name 6.
TEST_F(ModuleHostTest, OperationsSitInTheirVtableSlots) {
  void** slots = *reinterpret_cast<void***>(module_);
  using InitializeSlot = void (*)(IModule*, IModuleManager*);
  using DestroySlot = void (*)(IModule*);
  using NotifySlot = void (*)(IModule*, uint32_t);
  using EventSlot = void (*)(IModule*, const HostEvent*);
  using InvokeSlot = int32_t (*)(IModule*, uint32_t, void*);
  using FreeEventSlot = void (*)(IModule*, uint32_t, ModuleEvent*);
  using NameSlot = const char16_t* (*)(IModule*);
  LogCapture log;

  EXPECT_EQ(std::u16string(reinterpret_cast<NameSlot>(slots[6])(module_)), u"AVModule");

  // Destroying through slot 1 must drop the relay manager, and slot 0 must bring it back, each
  // logging its line once.
  reinterpret_cast<DestroySlot>(slots[1])(module_);
  EXPECT_EQ(RelayManger::Instance(), nullptr);
  EXPECT_EQ(log.CountMatching(R"(AVManager::DestroyInstance\(\)\.\.\.  time = \d+ )"), 1u);

  reinterpret_cast<InitializeSlot>(slots[0])(module_, &host_);
  EXPECT_NE(RelayManger::Instance(), nullptr);
  EXPECT_EQ(log.CountMatching(R"(AVManager::Initialize\(\)\.\.\.  time = \d+ )"), 1u);

  uint8_t fftAll = 0xEE;
  EXPECT_EQ(reinterpret_cast<InvokeSlot>(slots[4])(module_, SERVICE_GET_VIEW_FFT_ALL, &fftAll), 0);
  EXPECT_EQ(fftAll, 1);

  // A pump notification through slot 2 must write no log line at all.
  const size_t linesBefore = log.Lines().size();
  reinterpret_cast<NotifySlot>(slots[2])(module_, HOST_EVENT_PUMP);
  EXPECT_EQ(log.Lines().size(), linesBefore);

  const HostEvent pump{HOST_EVENT_PUMP};
  reinterpret_cast<EventSlot>(slots[3])(module_, &pump);
  EXPECT_EQ(host_.Delivered(), 0u);  // nothing was queued

  // The attachment's destructor sets the flag, so the test proves that freeing an event through
  // slot 5 deletes its attachment.
  struct Attachment : EventAttachment {
    explicit Attachment(bool* gone) : gone(gone) {}
    ~Attachment() override { *gone = true; }
    bool* gone;
  };
  bool gone = false;
  ModuleEvent record{HOST_EVENT_PUMP, 5, 4, 0, 0, 0, new Attachment(&gone)};
  reinterpret_cast<FreeEventSlot>(slots[5])(module_, HOST_EVENT_PUMP, &record);
  EXPECT_TRUE(gone);
}

// GetModule must return the same object until a release. A second release must be harmless, and
// after a release GetModule must hand out a working module again; TearDown then destroys and
// releases it.
TEST_F(ModuleHostTest, GetModuleReturnsOneObjectAndReleaseModuleIsIdempotent) {
  EXPECT_EQ(getModule_(), module_);
  module_->DestroyInstance();
  releaseModule_();
  releaseModule_();
  module_ = getModule_();  // a new object after a release
  ASSERT_NE(module_, nullptr);
  EXPECT_EQ(getModule_(), module_);
  EXPECT_EQ(std::u16string(module_->GetName()), u"AVModule");
  module_->Initialize(&host_);
}

TEST_F(ModuleHostTest, WorkingServicesGiveTheirDocumentedResults) {
  InProcessRelay* relay = Relay();
  ASSERT_NE(relay, nullptr);
  const int64_t buildTime = RelayManger::GetLibSymbolTime();

  // One row per Invoke: the block passed in, the whole block expected back, an optional extra log
  // regex and an optional check on the relay.
  struct Step {
    const char* what;
    uint32_t id;
    Bytes in;          // the block handed to Invoke
    Bytes out;         // the whole block afterwards
    std::string line;  // a further log line the step writes (regex), if any
    std::function<bool()> effect;
  };
  // Rows run in order and share module state: the mute rows and reads depend on earlier joins and
  // sets. The relay config block has two padding bytes before value3 at offset 12, which must stay
  // untouched.
  const std::vector<Step> steps = {
      {"relay build time", SERVICE_AV_RELAY_REQ, Untouched(8), I64(buildTime), "", nullptr},
      {"relay config", SERVICE_AV_RELAY_CFG,
       U32(0x0A000001) + U32(4242) + U16(8000) + Untouched(2) + U32(5),
       U32(0x0A000001) + U32(4242) + U16(8000) + Untouched(2) + U32(5), "",
       [&] {
         return relay->ConfigValue(0) == 0x0A000001 && relay->ConfigValue(1) == 4242 &&
                relay->ConfigValue(2) == 8000 && relay->ConfigValue(3) == 5;
       }},
      {"join room 31", SERVICE_AV_RELAY_CONN, U32(31), U32(31),
       R"(AVManager::StartRoomConn  time = \d+ )",
       [&] { return relay->JoinedRooms().count(31) == 1; }},
      {"mute room 31", SERVICE_SET_SOUND_MUTE, I32(31) + U8(1) + Untouched(1),
       I32(31) + U8(1) + U8(1), "", nullptr},
      {"room 31 muted", SERVICE_GET_SOUND_MUTE, I32(31) + Untouched(2), I32(31) + U8(1) + U8(1),
       "", nullptr},
      {"room 32 never muted", SERVICE_GET_SOUND_MUTE, I32(32) + Untouched(2),
       I32(32) + U8(0) + U8(1), "", nullptr},
      // Leaves the room and drops its sound mute; the result byte waits for the room's
      // audio and video clearing.
      {"clear room 31", SERVICE_AV_CLEAR_EXIT, I32(31) + Untouched(1), I32(31) + Untouched(1),
       R"(AVManager::CloseRoomConn  time = \d+ )",
       [&] { return relay->JoinedRooms().count(31) == 0; }},
      {"room 31 mute cleared", SERVICE_GET_SOUND_MUTE, I32(31) + Untouched(2),
       I32(31) + U8(0) + U8(1), "", nullptr},
      {"pause local audio", SERVICE_AV_AUDIO_LOCAL, I32(7) + U8(1), I32(7) + U8(1),
       R"(AVManager::PauseLocalAudio iRoomId=7 time = \d+ )", nullptr},
      {"continue local audio", SERVICE_AV_AUDIO_LOCAL, I32(7) + U8(0), I32(7) + U8(0),
       R"(AVManager::ContinueLocalAudio iRoomId=7 time = \d+ )", nullptr},
      {"speaker volume starts at 255", SERVICE_GET_SPEAKER_VOLUME, Untouched(8),
       Untouched(4) + I32(255), "", nullptr},
      // Room 7 has no audio started, so the speaker volume stays.
      {"speaker volume for a room without audio", SERVICE_SET_SPEAKER_VOLUME,
       I32(7) + I32(100), I32(7) + I32(100), R"(AVEngine::SetSpeakVolume\(\) time = \d+ )",
       nullptr},
      {"speaker volume unchanged", SERVICE_GET_SPEAKER_VOLUME, Untouched(8),
       Untouched(4) + I32(255), "", nullptr},
      {"room volume never set", SERVICE_GET_SPEAKER_ROOM_VOLUME, I32(9) + Untouched(4),
       I32(9) + I32(255), "", nullptr},
      {"set room volume", SERVICE_SET_SPEAKER_ROOM_VOLUME, I32(9) + U32(128), I32(9) + U32(128),
       "", nullptr},
      {"room volume read back", SERVICE_GET_SPEAKER_ROOM_VOLUME, I32(9) + Untouched(4),
       I32(9) + I32(128), "", nullptr},
      {"other room keeps 255", SERVICE_GET_SPEAKER_ROOM_VOLUME, I32(10) + Untouched(4),
       I32(10) + I32(255), "", nullptr},
      {"room-all volume starts at 255", SERVICE_GET_ROOM_ALL_VOLUME, Untouched(4), I32(255), "",
       nullptr},
      {"set room-all volume", SERVICE_SET_ROOM_ALL_VOLUME, I32(100), I32(100), "", nullptr},
      {"room-all volume read back", SERVICE_GET_ROOM_ALL_VOLUME, Untouched(4), I32(100), "",
       nullptr},
      {"all-rooms mute starts off", SERVICE_GET_ROOM_ALL_MUTE, Untouched(2), U8(0) + U8(1), "",
       nullptr},
      {"all-rooms mute on", SERVICE_SET_ROOM_ALL_MUTE, U8(1) + Untouched(1), U8(1) + U8(1), "",
       nullptr},
      {"all-rooms mute read back", SERVICE_GET_ROOM_ALL_MUTE, Untouched(2), U8(1) + U8(1), "",
       nullptr},
      {"microphone mute starts off", SERVICE_GET_ROOM_MIC_MUTE, Untouched(2), U8(0) + U8(1), "",
       nullptr},
      {"microphone mute on", SERVICE_SET_ROOM_MIC_MUTE, U8(1) + Untouched(1), U8(1) + U8(1), "",
       nullptr},
      {"microphone mute read back", SERVICE_GET_ROOM_MIC_MUTE, Untouched(2), U8(1) + U8(1), "",
       nullptr},
      {"microphone mute off", SERVICE_SET_ROOM_MIC_MUTE, U8(0) + Untouched(1), U8(0) + U8(1), "",
       nullptr},
      {"microphone mute read back off", SERVICE_GET_ROOM_MIC_MUTE, Untouched(2), U8(0) + U8(1),
       "", nullptr},
      {"set mic greater", SERVICE_SET_MIC_GREATER, Untouched(2), Untouched(1) + U8(1), "",
       nullptr},
      {"get mic greater", SERVICE_GET_MIC_GREATER, Untouched(2), Untouched(1) + U8(1), "",
       nullptr},
      {"spectrum for all starts on", SERVICE_GET_VIEW_FFT_ALL, Untouched(1), U8(1), "", nullptr},
      {"spectrum for me starts on", SERVICE_GET_VIEW_FFT_ME, Untouched(1), U8(1), "", nullptr},
      {"spectrum for all off", SERVICE_SET_VIEW_FFT_ALL, U8(0), U8(0), "", nullptr},
      {"spectrum for all read back", SERVICE_GET_VIEW_FFT_ALL, Untouched(1), U8(0), "", nullptr},
      {"spectrum for me off", SERVICE_SET_VIEW_FFT_ME, U8(0), U8(0), "", nullptr},
      {"spectrum for me read back", SERVICE_GET_VIEW_FFT_ME, Untouched(1), U8(0), "", nullptr},
  };

  // The size check comes first, so a table row of the wrong length stops the test before Invoke
  // can write past the vector. A fresh capture per step keeps the counts to this one call.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_EQ(step.in.size(), avmodule::ServiceBlockSize(step.id));
    Bytes block = step.in;
    LogCapture log;
    EXPECT_EQ(module_->Invoke(step.id, block.data()), 0);
    EXPECT_EQ(block, step.out);
    EXPECT_EQ(log.CountMatching(InvokeLinePattern(step.id)), 1u);
    if (!step.line.empty()) {
      EXPECT_EQ(log.CountMatching(step.line), 1u) << step.line;
    }
    if (step.effect) {
      EXPECT_TRUE(step.effect());
    }
  }
}

// Each block is one byte longer than the service's size, so even a zero-size service receives a
// non-null pointer and does not take the null-block path.
TEST_F(ModuleHostTest, EveryServiceLogsItsNameOnce) {
  for (uint32_t id = avmodule::kFirstServiceId; id <= avmodule::kLastServiceId; ++id) {
    SCOPED_TRACE(avmodule::ServiceName(id));
    Bytes block(avmodule::ServiceBlockSize(id) + 1, 0);
    LogCapture log;
    EXPECT_EQ(module_->Invoke(id, block.data()), 0);
    // This service's log line has no time suffix, so its plain text is counted instead of the
    // usual pattern.
    if (id == SERVICE_MIXER_SET_OUTMIC_MUTE) {
      EXPECT_EQ(log.Count("AVModule::Invoke - SERVICE_MIXER_SET_OUTMIC_MUTE"), 1u);
    } else {
      EXPECT_EQ(log.CountMatching(InvokeLinePattern(id)), 1u);
    }
    // Exactly one Invoke line per call, whatever its form.
    EXPECT_EQ(log.CountPrefix("AVModule::Invoke - "), 1u);
  }
}

// The ids include 0, the all-ones value and values just outside the service range. Each of the two
// calls logs the same assert line once, returns 0, leaves the block unchanged and logs no Invoke
// line.
TEST_F(ModuleHostTest, UnknownIdsAreLoggedAndIgnored) {
  const uint32_t ids[] = {0, 0x30006001, 0x30006072, 0x3000FFFF, 0xFFFFFFFF};
  for (uint32_t id : ids) {
    SCOPED_TRACE(id);
    Bytes block(16, 0xEE);
    LogCapture log;
    EXPECT_EQ(module_->Invoke(id, block.data()), 0);
    EXPECT_EQ(module_->Invoke(id, nullptr), 0);
    EXPECT_EQ(block, Bytes(16, 0xEE));
    EXPECT_EQ(log.Count(AssertLine("AVModule", 1039)), 2u);
    EXPECT_EQ(log.CountPrefix("AVModule::Invoke - "), 0u);
  }
}

// Only SERVICE_AV_AUDIO_STOP_SAFE, whose block size is 0, accepts a null block silently. Every
// other service logs the assert once and still returns 0.
TEST_F(ModuleHostTest, NullBlocksAreRefusedExceptWhereTheServiceHasNone) {
  for (uint32_t id = avmodule::kFirstServiceId; id <= avmodule::kLastServiceId; ++id) {
    SCOPED_TRACE(avmodule::ServiceName(id));
    LogCapture log;
    EXPECT_EQ(module_->Invoke(id, nullptr), 0);
    EXPECT_EQ(log.Count(AssertLine("AVModule", 1041)), id == SERVICE_AV_AUDIO_STOP_SAFE ? 0u : 1u);
  }
}

}  // namespace
