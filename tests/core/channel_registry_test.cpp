// Logic channels, white box: the registry's keys and references, open and close events,
// the audio channel's parsing and the engine's receive filter, and the maintenance pass.
#include "AVChannelMgr.h"
#include "AVEngine.h"
#include "AVModule.h"
#include "Audio/RemoteAudioOutput.h"
#include "AudioChannel.h"
#include "AudioPacket.h"
#include "core/module_log_capture.h"

#include <Channel/InProcessRelay.h>
#include <Channel/RelayManger.h>
#include <CommonDll/BinaryPacket.h>
#include <CommonDll/Clock.h>
#include <CommonDll/TimersManager.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using module_test::AssertLine;
using module_test::LogCapture;

// Polls `done` once a millisecond and gives up after 10 seconds, returning false on timeout. It is
// used where the work happens on another thread.
template <class Pred>
bool WaitFor(Pred done) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A channel of the video kind, for the registry's keys.
class VideoKindChannel final : public AVChannel {
 public:
  // The fourth base argument is `false` here, while AudioChannel supplies its own.
  VideoKindChannel(uint32_t room, uint32_t uin, uint8_t logicId)
      : AVChannel(room, uin, logicId, false) {}
  void OnRecv(const uint8_t*, uint32_t) override {}
  void OnRegistered() override {}
  void OnClosing() override {}

 private:
  // With a private destructor, the channel can neither live on the stack nor be deleted directly;
  // it lives on the heap and is held through ChannelRef.
  ~VideoKindChannel() override = default;
};

// The registry key is (room, logic id). The user id plays no part, so two users in one room cannot
// share a logic id.
TEST(ChannelRegistryTest, KeysByRoomAndLogicIdWithOneReferenceEach) {
  AVChannelMgr registry;
  ChannelRef audio = ChannelRef::Adopt(new AudioChannel(7, 100, 1));
  ChannelRef video = ChannelRef::Adopt(new VideoKindChannel(7, 100, 2));  // same user
  ChannelRef other = ChannelRef::Adopt(new AudioChannel(8, 100, 0));
  ChannelRef duplicate = ChannelRef::Adopt(new AudioChannel(7, 200, 1));
  LogCapture log;

  EXPECT_TRUE(registry.AddAVChannel(other.get()));
  EXPECT_TRUE(registry.AddAVChannel(audio.get()));
  EXPECT_TRUE(registry.AddAVChannel(video.get()));
  // `duplicate` has key (7, 1), the same as `audio`, so it is refused. The refusal logs one
  // assertion line, and the registry takes no reference to it.
  EXPECT_FALSE(registry.AddAVChannel(duplicate.get()));
  EXPECT_EQ(log.Count("AVChannelMgr::AddAVChannel[DesUin = 100, cLogicID = 1] "), 1u);
  EXPECT_EQ(log.Count(AssertLine("AVChannelMgr", 81)), 1u);
  // Two references: the one Adopt gave the test and the one the registry took.
  EXPECT_EQ(audio->ReferenceCount(), 2);
  EXPECT_EQ(duplicate->ReferenceCount(), 1);

  EXPECT_EQ(registry.FindAVChannel(7, 1).get(), audio.get());
  EXPECT_FALSE(registry.FindAVChannel(7, 3));
  EXPECT_FALSE(registry.FindAVChannel(9, 1));
  // Key puts the room in the high 32 bits and the logic id in the low bits, so (0xFFFFFFFF, 255)
  // packs to 0xFFFFFFFF000000FF.
  EXPECT_EQ(AVChannel::Key(0xFFFFFFFFu, 255), 0xFFFFFFFF000000FFull);

  std::vector<AVChannel*> order;
  for (const ChannelRef& c : registry.SnapshotAVChannels()) order.push_back(c.get());
  // The snapshot follows key order, so (7,1), (7,2) and then (8,0) come out in that order. `other`
  // was added first but comes last.
  EXPECT_EQ(order, (std::vector<AVChannel*>{audio.get(), video.get(), other.get()}));

  // Removal drops the registry's reference. The second call finds no key and changes nothing.
  registry.RemoveAVChannel(7, 1);
  registry.RemoveAVChannel(7, 1);  // absent: nothing
  EXPECT_EQ(registry.Count(), 2u);
  EXPECT_EQ(audio->ReferenceCount(), 1);
}

// The host side of the event queue.
class RecordingManager : public IModuleManager {
 public:
  // The event is copied under the lock, because the module may deliver from a thread other than
  // the one reading Events().
  void DeliverEvent(ModuleEvent* event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(*event);
  }
  // Returns a copy, so the caller can read it without holding the lock.
  std::vector<ModuleEvent> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<ModuleEvent> events_;
};

TEST(ChannelEventsTest, OpenCarriesTheLogicIdAndCloseTheReason) {
  RecordingManager host;
  // The module is a process-wide instance, and this test's host receives everything it posts until
  // Release.
  AVModule* module = AVModule::Acquire();
  ASSERT_NE(module, nullptr);
  module->Initialize(&host);

  struct Case {
    uint8_t reason;
    uint32_t param3;
  };
  const Case cases[] = {{LogicCloseReason::kRemoteLeft, 1},
                        {LogicCloseReason::kLocalClosed, 0},
                        {LogicCloseReason::kRemoteTimedOut, 1}};
  for (const Case& c : cases) {
    // Each case gets its own user, 300 + reason, so its events can be matched below. The logic id
    // 200 is the same in every case.
    ChannelRef channel = ChannelRef::Adopt(new AudioChannel(7, 300 + c.reason, 200));
    channel->OnLogicOpen();
    EXPECT_FALSE(channel->Closed());
    channel->OnLogicClose(c.reason);
    EXPECT_TRUE(channel->Closed());
    // A close that arrives through OnLogicClose sets Closed but not CloseRequested.
    EXPECT_FALSE(channel->CloseRequested());
  }
  const HostEvent pump{HOST_EVENT_PUMP};
  // The events are checked only after the pump event is handed to the module.
  module->OnEvent(&pump);
  const std::vector<ModuleEvent> events = host.Events();
  // The three cases give three open/close pairs, in case order.
  ASSERT_EQ(events.size(), 6u);
  for (size_t i = 0; i < 3; ++i) {
    const ModuleEvent& open = events[2 * i];
    const ModuleEvent& close = events[2 * i + 1];
    EXPECT_EQ(open.eventId, EVENT_AV_CHANNEL_OPEN);
    EXPECT_EQ(close.eventId, EVENT_AV_CHANNEL_CLOSE);
    for (const ModuleEvent* e : {&open, &close}) {
      EXPECT_EQ(e->routeA, 5);
      EXPECT_EQ(e->routeB, 4);
      EXPECT_EQ(e->param1, 7u);
      EXPECT_EQ(e->param2, 300u + cases[i].reason);
      EXPECT_EQ(e->attachment, nullptr);
    }
    // The open event carries the logic id in param3. The close event's param3 depends on the
    // reason: 1 for remote left and remote timed out, 0 for local closed.
    EXPECT_EQ(open.param3, 200u);
    EXPECT_EQ(close.param3, cases[i].param3) << "reason " << int(cases[i].reason);
  }
  module->DestroyInstance();
  AVModule::Release();
}

TEST(ChannelEventsTest, RefusedPostLogsTheChannelLine) {
  ASSERT_EQ(AVModule::Instance(), nullptr);  // no module: every post is refused
  LogCapture log;
  ChannelRef channel = ChannelRef::Adopt(new AudioChannel(7, 1, 1));
  channel->OnLogicOpen();
  channel->OnLogicClose(LogicCloseReason::kRemoteLeft);
  EXPECT_EQ(log.Count(AssertLine("AVChannel", 79)), 1u);
  EXPECT_EQ(log.Count(AssertLine("AVChannel", 100)), 1u);
}

// Serialised packet bytes: the header for `type`, then `body`.
std::vector<uint8_t> PacketBytes(uint16_t type, const std::vector<uint8_t>& body) {
  // The packet is sized for the body before it is written. An empty body is not written at all,
  // leaving a header-only packet.
  Packet* packet = BinaryPacket::makePacket(-1, 1, type, static_cast<uint32_t>(body.size()));
  EXPECT_NE(packet, nullptr);
  if (!body.empty()) packet->writeByteArray(body.data(), static_cast<uint32_t>(body.size()));
  // The bytes are copied out before the test's reference is released.
  std::vector<uint8_t> bytes(packet->Buffer(), packet->Buffer() + packet->Length());
  packet->RemoveReference();
  return bytes;
}

// An AudioPacket body: u32 length (big-endian, as the packet writer puts it), then bytes.
std::vector<uint8_t> AudioBody(uint32_t declared, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> body(4 + payload.size());
  // The declared length is written big-endian by hand, so it can differ from the real payload
  // size.
  body[0] = uint8_t(declared >> 24);
  body[1] = uint8_t(declared >> 16);
  body[2] = uint8_t(declared >> 8);
  body[3] = uint8_t(declared);
  std::copy(payload.begin(), payload.end(), body.begin() + 4);
  return body;
}

TEST(AudioChannelReceiveTest, ParsesFiltersAndDropsMalformedPackets) {
  constexpr int32_t kRoom = 7300;
  constexpr int32_t kUin = 55;
  // Header 0 (CELT), sequence 9, one 2-byte frame.
  const std::vector<uint8_t> payload = {0x00, 0x09, 0x02, 0xAB, 0xCD};
  // This record receives what the channel delivers. Its `lastSequence` shows whether a payload
  // reached the receive step, and reads 9 here if it did.
  const RemoteAudioOutputPtr record = RemoteAudioRegistry::Add(kRoom, kUin);
  ChannelRef channel = ChannelRef::Adopt(new AudioChannel(kRoom, kUin, 1));
  AVEngine& engine = AVEngine::Instance();

  enum class Mute { kNone, kRoom, kAllRooms };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    Mute mute;
    int assertLine;     // 0: no assertion
    bool delivered;     // reached the receive step
  };
  const Case cases[] = {
      {"type 1", PacketBytes(1, AudioBody(5, payload)), Mute::kNone, 0, true},
      {"type 2", PacketBytes(2, AudioBody(5, payload)), Mute::kNone, 0, true},
      {"room muted", PacketBytes(1, AudioBody(5, payload)), Mute::kRoom, 0, false},
      {"all rooms muted", PacketBytes(1, AudioBody(5, payload)), Mute::kAllRooms, 0, false},
      {"body of 3 bytes", PacketBytes(1, {0, 0, 0}), Mute::kNone, 32, false},
      {"length beyond the bytes", PacketBytes(1, AudioBody(6, payload)), Mute::kNone, 32, false},
      {"header only", {0xA7, 0x01, 0x00}, Mute::kNone, 32, false},
      {"type 3", PacketBytes(3, AudioBody(5, payload)), Mute::kNone, 48, false},
      {"type 7", PacketBytes(7, AudioBody(5, payload)), Mute::kNone, 48, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sequence is reset to 0 before each case, so only a delivery in this case can make it 9.
    record->lastSequence.store(0);
    engine.SetRoomSoundMute(kRoom, c.mute == Mute::kRoom);
    engine.SetAllRoomsMute(c.mute == Mute::kAllRooms);
    LogCapture log;
    channel->OnRecv(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
    EXPECT_EQ(record->lastSequence.load(), c.delivered ? 9u : 0u);
    EXPECT_EQ(log.CountPrefix("_Assert: AudioChannel"), c.assertLine != 0 ? 1u : 0u);
    if (c.assertLine != 0) {
      EXPECT_EQ(log.Count(AssertLine("AudioChannel", c.assertLine)), 1u);
    }
    // A malformed or filtered packet never closes the channel.
    EXPECT_FALSE(channel->Closed());
  }
  engine.SetAllRoomsMute(false);
  engine.ClearRoomSoundMute(kRoom);
  RemoteAudioRegistry::Remove(kRoom, kUin);
}

// The maintenance pass on its own timer service over a manual clock (the process timer
// and the process clock are left alone).
TEST(ChannelMaintenanceTest, RetiresClosedChannelsOnTheNextPass) {
  constexpr uint32_t kRoom = 7400;
  // Initialize(nullptr) must give the in-process backend, as the cast below requires, so that
  // listener counts can be read.
  ASSERT_TRUE(RelayManger::Initialize(nullptr));
  auto* relay = dynamic_cast<InProcessRelay*>(RelayManger::Instance()->Backend());
  ASSERT_NE(relay, nullptr);
  ASSERT_TRUE(RelayManger::Instance()->RegisterUDPChannel(kRoom));
  {
    // The manual clock moves only on Advance, so the maintenance pass runs exactly when the test
    // lets it. The timer service and the registry are scoped to this block.
    ManualClock clock;
    TimersManager timers(&clock);
    AVChannelMgr registry;
    registry.StartChannelMaintenance(&timers);
    EXPECT_TRUE(registry.MaintenanceRunning());

    // Asked to close by the host; closed by the relay; still open.
    std::vector<ChannelRef> channels;
    for (uint32_t uin : {501u, 502u, 503u}) {
      // The logic id is the low byte of the user id, so 501, 502 and 503 give 245, 246 and 247.
      ChannelRef c = ChannelRef::Adopt(new AudioChannel(kRoom, uin, static_cast<uint8_t>(uin)));
      ASSERT_TRUE(RelayManger::Instance()->RegisterLogicChannel(0, kRoom, uin, c.get(),
                                                                c->LogicIdRef(), true));
      ASSERT_TRUE(registry.AddAVChannel(c.get()));
      channels.push_back(std::move(c));
    }
    ASSERT_EQ(relay->ListenerCount(), 3u);
    // Channel 0 is asked to close, channel 1 is already closed, and channel 2 stays open.
    channels[0]->RequestClose();
    channels[1]->MarkClosed();

    // The test waits until the maintenance timer is sleeping on the clock, so that the advance
    // below wakes it and is not seen too early.
    ASSERT_TRUE(WaitFor([&] { return clock.Sleepers() == 1; }));
    // One maintenance period is one pass.
    clock.Advance(AVChannelMgr::kMaintenancePeriodMs);
    // The pass retires both the requested and the closed channel, leaving only channel 2.
    ASSERT_TRUE(WaitFor([&] { return registry.Count() == 1; }));
    EXPECT_TRUE(channels[0]->Closed());
    // A count of 1 means only the test's reference is left.
    EXPECT_EQ(channels[0]->ReferenceCount(), 1);  // the registry let go
    EXPECT_EQ(channels[1]->ReferenceCount(), 1);
    // 503 & 0xFF is 247, the logic id of the one channel that stays open.
    EXPECT_TRUE(registry.FindAVChannel(kRoom, 503 & 0xFF));
    EXPECT_EQ(relay->ListenerCount(), 1u);  // both retired channels unregistered

    // Shutdown: every channel asked to close, the timer removed, nothing left behind.
    registry.CloseAllAVChannels();
    EXPECT_FALSE(registry.MaintenanceRunning());
    EXPECT_EQ(registry.Count(), 0u);
    EXPECT_TRUE(channels[2]->CloseRequested());
    EXPECT_EQ(relay->ListenerCount(), 0u);
  }
  // The relay is torn down only after the block has ended the registry, the timers and the clock.
  RelayManger::DestroyInstance();
}

TEST(ChannelMaintenanceTest, MissingTimerServiceIsLogged) {
  AVChannelMgr registry;
  LogCapture log;
  registry.StartChannelMaintenance(nullptr);
  EXPECT_EQ(log.Count(AssertLine("AVChannelMgr", 13)), 1u);
  EXPECT_FALSE(registry.MaintenanceRunning());
}

}  // namespace
