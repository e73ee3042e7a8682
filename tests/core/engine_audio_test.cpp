// The engine's audio side, white box: logic ids shared by rooms, the send path to unpaused
// rooms, the facade's remote-speaker services, the loopback queue and the teardown order.
#include "AVChannelMgr.h"
#include "AVEngine.h"
#include "AVModule.h"
#include "Audio/AudioInput.h"
#include "Audio/AudioOutput.h"
#include "Audio/AudioState.h"
#include "Audio/LoopbackTest.h"
#include "Audio/RemoteAudioOutput.h"
#include "AudioPacket.h"
#include "core/module_log_capture.h"

#include <avmodule/ServiceBlocks.h>
#include <avmodule/ServiceIds.h>

#include <Channel/InProcessRelay.h>
#include <Channel/RelayManger.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <string>
#include <thread>
#include <vector>

namespace {

using module_test::AssertLine;
using module_test::LogCapture;
using namespace avmodule;

template <class Pred>
bool WaitFor(Pred done) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The four ways rooms share the audio logic ids.
TEST(EngineLogicIdsTest, SharedByAllRooms) {
  enum Op { kAdd, kDel, kClear };
  struct Step {
    Op op;
    int32_t room;
    uint8_t logicId;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::map<int32_t, bool> rooms;  // room -> paused
    std::vector<uint8_t> ids;
  };
  // `rooms` maps each room to its paused flag, and a room that is added starts paused. `ids` is
  // the one list shared by all rooms. Deleting id 1 from room 7 erases room 7 and takes id 1 off
  // the list, even while room 8 was added with it.
  const Case cases[] = {
      {"added twice: one room, one id", {{kAdd, 7, 1}, {kAdd, 7, 1}}, {{7, true}}, {1}},
      {"same id in two rooms: deleting it erases the room, the other stays",
       {{kAdd, 7, 1}, {kAdd, 8, 1}, {kDel, 7, 1}},
       {{8, true}},
       {}},
      {"another room's id keeps the room",
       {{kAdd, 7, 1}, {kAdd, 8, 2}, {kDel, 7, 1}},
       {{7, true}, {8, true}},
       {2}},
      {"clearing a room empties the ids; deleting an absent room does nothing",
       {{kAdd, 7, 1}, {kAdd, 8, 2}, {kClear, 7, 0}, {kDel, 9, 2}},
       {{8, true}},
       {}},
  };
  AVEngine& engine = AVEngine::Instance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The engine is a singleton, so every case starts from cleared logic ids.
    engine.ClearAudioLogicChannelAll();
    for (const Step& s : c.steps) {
      if (s.op == kAdd) engine.AddAudioLogicChannel(s.room, s.logicId);
      if (s.op == kDel) engine.DelAudioLogicChannel(s.room, s.logicId);
      if (s.op == kClear) engine.ClearAudioLogicChannel(s.room);
    }
    EXPECT_EQ(engine.AudioRooms(), c.rooms);
    EXPECT_EQ(engine.AudioLogicIds(), c.ids);
  }
  engine.ClearAudioLogicChannelAll();
}

// Rooms 7 and 8 share logic id 1 on the in-process relay. Only rooms that are not paused get the
// payload.
TEST(EngineSendPathTest, PausedRoomsGetNothing) {
  ASSERT_TRUE(RelayManger::Initialize(nullptr));
  RelayManger* relay = RelayManger::Instance();
  auto* inproc = dynamic_cast<InProcessRelay*>(relay->Backend());
  ASSERT_NE(inproc, nullptr);
  ASSERT_TRUE(relay->RegisterUDPChannel(7));
  ASSERT_TRUE(relay->RegisterUDPChannel(8));
  AVEngine& engine = AVEngine::Instance();
  // Room 8 is added before room 7, yet sending still goes in room order: 7, then 8.
  engine.AddAudioLogicChannel(8, 1);
  engine.AddAudioLogicChannel(7, 1);
  // The payload is header 0, sequence 0, and one 3-byte frame.
  const std::vector<uint8_t> payload = {0x00, 0x00, 0x03, 1, 2, 3};
  auto send = [&] {
    engine.SendAudioData(payload.data(), static_cast<int>(payload.size()), 1);
  };

  struct Case {
    const char* name;
    std::vector<int32_t> unpaused;
    std::vector<uint32_t> expectedRooms;  // in sending order
  };
  const Case cases[] = {
      {"both paused", {}, {}},
      {"room 8 continued", {8}, {8}},
      {"both continued, room order", {7, 8}, {7, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both rooms are paused again at the start of each case, and then only the listed ones are
    // continued.
    engine.PauseRoomAudio(7);
    engine.PauseRoomAudio(8);
    for (int32_t room : c.unpaused) engine.ContinueRoomAudio(room);
    // The relay's sent list only grows, so each case compares the entries past `before`.
    const size_t before = inproc->Sent().size();
    send();
    const std::vector<InProcessRelay::SentPacket> sent = inproc->Sent();
    ASSERT_EQ(sent.size() - before, c.expectedRooms.size());
    for (size_t i = 0; i < c.expectedRooms.size(); ++i) {
      const InProcessRelay::SentPacket& p = sent[before + i];
      EXPECT_EQ(p.roomId, c.expectedRooms[i]);
      EXPECT_TRUE(p.isAudio);
      // Each sent packet is parsed back and must hold the audio type and the payload unchanged.
      Packet reader(-1, 0);
      ASSERT_TRUE(reader.Attach(p.bytes.data(), p.bytes.size()));
      AudioPacket parsed;
      ASSERT_NE(parsed.parserPacket(&reader), 0);
      EXPECT_EQ(parsed.Type(), AudioPacket::kType);
      EXPECT_EQ(std::vector<uint8_t>(parsed.Payload(), parsed.Payload() + parsed.PayloadLength()),
                payload);
    }
  }
  engine.ClearAudioLogicChannelAll();
  RelayManger::DestroyInstance();
}

TEST(LoopbackQueueTest, SimulatedLossDropsEveryPayload) {
  AudioState& state = AudioState::Get();
  const std::vector<uint8_t> payload = {0x00, 0x00, 0x01, 0x55};
  struct Case {
    float loss;
    size_t drops;
    size_t queued;
  };
  // A loss of 1.0 drops all four sends, each logging "Drop", while a loss of 0 queues all four.
  for (const Case& c : {Case{1.0f, 4, 0}, Case{0.0f, 0, 4}}) {
    // The queue is cleared between cases so the queued counts don't add up.
    LoopbackTest::ResetForTesting();
    state.loopbackLoss.store(c.loss);
    LogCapture log;
    for (int i = 0; i < 4; ++i) {
      LoopbackTest::LoopbackSend(payload.data(), static_cast<int>(payload.size()));
    }
    EXPECT_EQ(log.Count("Drop"), c.drops) << "loss " << c.loss;
    EXPECT_EQ(LoopbackTest::QueuedCount(), c.queued) << "loss " << c.loss;
  }
  // Loss and the queue are put back for later tests.
  state.loopbackLoss.store(0.0f);
  LoopbackTest::ResetForTesting();
}

class RecordingManager : public IModuleManager {
 public:
  void DeliverEvent(ModuleEvent*) override {}
};

// The module as a host drives it: voice in a room, one remote speaker, then teardown.
TEST(EngineAudioModuleTest, RemoteSpeakerServicesAndTeardownOrder) {
  RecordingManager host;
  AVModule* module = AVModule::Acquire();
  ASSERT_NE(module, nullptr);
  module->Initialize(&host);
  // Initialize starts the channel maintenance and makes the engine the audio state's transport.
  EXPECT_TRUE(AVChannelMgr::Instance().MaintenanceRunning());
  EXPECT_EQ(AudioState::Get().transport.load(), &AVEngine::Instance());

  // AV_BLOCK_SET and AV_BLOCK_GET write and read one field at its offset in the raw byte block the
  // host would pass in.
  uint8_t conn[sizeof(RelayConnBlock)] = {};
  AV_BLOCK_SET(RelayConnBlock, roomId, conn, 7u);
  // Room 7 gets its relay connection before audio is started in it.
  module->Invoke(SERVICE_AV_RELAY_CONN, conn);
  uint8_t start[sizeof(RoomAudioBlock)] = {};
  AV_BLOCK_SET(RoomAudioBlock, roomId, start, 7);
  AV_BLOCK_SET(RoomAudioBlock, logicId, start, uint8_t{1});
  module->Invoke(SERVICE_AV_AUDIO_START, start);
  // Audio start registers room 7 as paused.
  EXPECT_EQ(AVEngine::Instance().AudioRooms(), (std::map<int32_t, bool>{{7, true}}));

  uint8_t opp[sizeof(AudioOppStartBlock)] = {};
  AV_BLOCK_SET(AudioOppStartBlock, channelKey, opp, int64_t{42});
  AV_BLOCK_SET(AudioOppStartBlock, roomId, opp, 7);
  AV_BLOCK_SET(AudioOppStartBlock, uin, opp, 300);
  AV_BLOCK_SET(AudioOppStartBlock, logicId, opp, uint8_t{4});
  EXPECT_EQ(module->Invoke(SERVICE_AV_AUDIO_OPP_START, opp), 0);
  // The logic id is read back from the block after the call, and that value is used to look the
  // channel up.
  const uint8_t logicId = AV_BLOCK_GET(AudioOppStartBlock, logicId, opp);
  ChannelRef channel = AVChannelMgr::Instance().FindAVChannel(7, logicId);
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->Uin(), 300u);
  EXPECT_TRUE(channel->IsAudio());
  // Starting a remote speaker creates both a registered channel and a remote audio record for (7,
  // 300).
  EXPECT_TRUE(RemoteAudioRegistry::Find(7, 300));

  // Pausing the speaker goes to its record.
  uint8_t remote[sizeof(AudioRemoteBlock)] = {};
  AV_BLOCK_SET(AudioRemoteBlock, roomId, remote, 7);
  AV_BLOCK_SET(AudioRemoteBlock, uin, remote, 300);
  AV_BLOCK_SET(AudioRemoteBlock, pause, remote, uint8_t{1});
  module->Invoke(SERVICE_AV_AUDIO_REMOTE, remote);
  EXPECT_TRUE(RemoteAudioRegistry::IsPaused(7, 300));

  // A second speaker, stopped again: the request is carried out by the maintenance pass.
  AV_BLOCK_SET(AudioOppStartBlock, uin, opp, 301);
  AV_BLOCK_SET(AudioOppStartBlock, logicId, opp, uint8_t{9});
  module->Invoke(SERVICE_AV_AUDIO_OPP_START, opp);
  const uint8_t secondId = AV_BLOCK_GET(AudioOppStartBlock, logicId, opp);
  ChannelRef second = AVChannelMgr::Instance().FindAVChannel(7, secondId);
  ASSERT_TRUE(second);
  uint8_t stop[sizeof(AudioOppStopBlock)] = {};
  AV_BLOCK_SET(AudioOppStopBlock, roomId, stop, 7);
  AV_BLOCK_SET(AudioOppStopBlock, uin, stop, 301);
  AV_BLOCK_SET(AudioOppStopBlock, logicId, stop, secondId);
  // Stopping sets the close request and removes the record at once. The channel leaves the
  // registry only when the maintenance pass runs on its real timer, hence the wait below.
  module->Invoke(SERVICE_AV_AUDIO_OPP_STOP, stop);
  EXPECT_TRUE(second->CloseRequested());
  EXPECT_FALSE(RemoteAudioRegistry::Find(7, 301));
  EXPECT_TRUE(WaitFor([&] { return !AVChannelMgr::Instance().FindAVChannel(7, secondId); }));
  EXPECT_TRUE(second->Closed());
  // The test's references are dropped so that teardown leaves no channel held.
  second.Reset();
  channel.Reset();

  LogCapture log;
  module->DestroyInstance();
  // DestroyInstance must log these lines in this order. Audio capture is stopped before the logic
  // ids are cleared a second time.
  const std::vector<std::string> prefixes = {
      "AVManager::~AVManager(void)",
      "AVManager::ClearAllRoomAudio ",
      "AVEngine::ClearAudioLogicChannelAll() time",
      "AudioInputEngine::Stop() begin",
      "AVEngine::ClearAudioLogicChannelAll() m_allAudioLogicChannel.size()=0 ",
      "AVEngine::ClearAudioLogicOutputAll() ",
      "AVEngine::DestroyAVEngine() ",
  };
  std::vector<std::string> seen;
  for (const std::string& line : log.Lines()) {
    for (const std::string& p : prefixes) {
      // Consecutive matches of one prefix are kept once, so a line repeated in a row counts as a
      // single step.
      if (line.compare(0, p.size(), p) == 0 && (seen.empty() || seen.back() != p)) {
        seen.push_back(p);
      }
    }
  }
  // DestroyAVEngine stops capture once more after its own line.
  std::vector<std::string> expected = prefixes;
  expected.push_back("AudioInputEngine::Stop() begin");
  EXPECT_EQ(seen, expected);
  // After teardown, maintenance is off, the registry is empty, the speaker's record is gone, and
  // no audio room is left.
  EXPECT_FALSE(AVChannelMgr::Instance().MaintenanceRunning());
  EXPECT_EQ(AVChannelMgr::Instance().Count(), 0u);
  EXPECT_FALSE(RemoteAudioRegistry::Find(7, 300));
  EXPECT_TRUE(AVEngine::Instance().AudioRooms().empty());
  AVModule::Release();
}

}  // namespace

namespace {

// The sound check and the device services, through the dispatch, on the platform's devices
// (virtual ones when no sound server answers).
TEST(EngineAudioModuleTest, SoundCheckLoopsTheMicrophoneBackAndDevicesAreListed) {
  // This runs against whatever devices the platform reports, so the checks that need a device are
  // guarded by the counts.
  RecordingManager host;
  AVModule* module = AVModule::Acquire();
  ASSERT_NE(module, nullptr);
  module->Initialize(&host);
  AudioState& state = AudioState::Get();

  uint8_t count[sizeof(SoundDeviceNumBlock)] = {};
  module->Invoke(SERVICE_GET_SOUND_DEVICE_NUM, count);
  const int32_t records = AV_BLOCK_GET(SoundDeviceNumBlock, recordCount, count);
  const int32_t playouts = AV_BLOCK_GET(SoundDeviceNumBlock, playoutCount, count);
  for (auto [service, devices] : {std::pair{SERVICE_GET_RECORD_DEVICE_NAME, records},
                                  std::pair{SERVICE_GET_PLAYOUT_DEVICE_NAME, playouts}}) {
    uint8_t name[sizeof(DeviceNameBlock)];
    std::memset(name, 0x5A, sizeof(name));
    // An index equal to the count is one past the end. The call must return -1 and leave the
    // block's 0x5A fill in place.
    AV_BLOCK_SET(DeviceNameBlock, index, name, devices);  // one past the end
    EXPECT_EQ(module->Invoke(service, name), -1);
    EXPECT_EQ(name[4], 0x5A);  // untouched
    if (devices > 0) {
      AV_BLOCK_SET(DeviceNameBlock, index, name, 0);
      EXPECT_EQ(module->Invoke(service, name), 0);
      char16_t first = 0;
      // The first name unit is copied out with memcpy because the block is a byte array with no
      // alignment.
      std::memcpy(&first, name + offsetof(DeviceNameBlock, name), sizeof(first));
      EXPECT_NE(first, u'\0');
    }
  }
  uint8_t list[sizeof(AudioDeviceListBlock)] = {};
  AV_BLOCK_SET(AudioDeviceListBlock, recordDevices, list, uint8_t{1});
  module->Invoke(SERVICE_GET_AUDIO_DEVICE_LIST, list);
  // The listed count is the record-device count, capped at 10.
  EXPECT_EQ(AV_BLOCK_GET(AudioDeviceListBlock, count, list), std::min<int32_t>(records, 10));

  // On: both threads restart in loopback mode; the pseudo speaker appears in the mixer and
  // the queue is served.
  uint8_t check[sizeof(ChkSoundDeviceBlock)] = {1};
  module->Invoke(SERVICE_CHK_SOUND_DEVICE, check);
  EXPECT_EQ(state.loopbackMode.load(), 1);
  EXPECT_TRUE(AudioInputEngine::IsStarted());
  EXPECT_TRUE(AudioOutputEngine::IsStarted());
  // Only with both a microphone and a speaker can the loopback record show up as a user of the
  // output mixer. The mixer's lock is held while searching for it.
  if (records > 0 && playouts > 0) {
    std::shared_ptr<AudioOutput> output = AudioOutputEngine::Get();
    ASSERT_TRUE(output);
    EXPECT_TRUE(WaitFor([&] {
      MutexLocker locker(&output->lock);
      return output->findUser(RemoteAudioRegistry::LoopbackRecord().get()) != nullptr;
    }));
  }
  // Off: loopback mode ends, the threads keep running.
  check[0] = 0;
  module->Invoke(SERVICE_CHK_SOUND_DEVICE, check);
  EXPECT_EQ(state.loopbackMode.load(), 0);
  EXPECT_TRUE(AudioInputEngine::IsStarted());
  EXPECT_TRUE(AudioOutputEngine::IsStarted());

  // No room and no speaker: the safe stop ends both.
  module->Invoke(SERVICE_AV_AUDIO_STOP_SAFE, nullptr);
  EXPECT_FALSE(AudioInputEngine::IsStarted());
  EXPECT_FALSE(AudioOutputEngine::IsStarted());

  module->DestroyInstance();
  AVModule::Release();
  // The loopback queue is cleared so that later tests start empty.
  LoopbackTest::ResetForTesting();
}

}  // namespace
