/*
 * Tests an in-process relay. Local code joins a room with RegisterUDPChannel and attaches
 * listeners with RegisterLogicChannel, while the test plays the remote side with AddRemoteMember,
 * InjectFromRemote and RemoveRemoteMember. A listener sees open once it is registered and the
 * remote member is present, receives packets matching its audio or video flag, and gets a close
 * carrying a reason. Callbacks are checked only after WaitIdle. The last test reaches the same
 * back end through the static RelayManger front end.
 */
#include <Channel/InProcessRelay.h>
#include <Channel/RelayManger.h>
#include <gtest/gtest.h>

#include "relay/GuardedListener.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Records every callback as a short text, e.g. "open", "recv:3", "close:2".
class RecordingListener final : public ILogicListener {
 public:
  void OnLogicOpen() override { Add("open"); }
  void OnRecv(const uint8_t* data, uint32_t length) override {
    Add("recv:" + std::string(reinterpret_cast<const char*>(data), length));
  }
  void OnLogicClose(uint8_t reason) override { Add("close:" + std::to_string(reason)); }
  void OnLogicNotify(uint32_t value) override { Add("notify:" + std::to_string(value)); }

  // Returns a copy under the lock, so callbacks on another thread cannot change the vector while
  // the test inspects it.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  void Add(std::string e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
};

bool Inject(InProcessRelay& relay, uint32_t room, uint32_t uin, bool audio, const std::string& s) {
  return relay.InjectFromRemote(room, uin, audio, reinterpret_cast<const uint8_t*>(s.data()),
                                s.size());
}

using Events = std::vector<std::string>;

TEST(InProcessRelay, ChannelOpensWhenBothSidesArePresentAndClosesWithReason) {
  InProcessRelay relay;
  // The second value is the local Uin, as the RelayManger test's LocalUin check shows.
  relay.Config(0, 1000, 0, 0);
  RecordingListener audio, video;
  uint8_t audioId = 4, videoId = 4;

  EXPECT_FALSE(relay.RegisterLogicChannel(0, 7, 2000, &audio, audioId, true))
      << "registering before joining the room must fail";
  ASSERT_TRUE(relay.RegisterUDPChannel(7));
  ASSERT_TRUE(relay.RegisterLogicChannel(0, 7, 2000, &audio, audioId, true));
  ASSERT_TRUE(relay.RegisterLogicChannel(0, 7, 2000, &video, videoId, false));
  EXPECT_EQ(audioId, 4);
  EXPECT_EQ(videoId, 0) << "a taken id is replaced by the lowest free one";

  EXPECT_FALSE(Inject(relay, 7, 2000, true, "early")) << "not a member yet";
  relay.AddRemoteMember(7, 2000);
  ASSERT_TRUE(Inject(relay, 7, 2000, true, "a1"));
  ASSERT_TRUE(Inject(relay, 7, 2000, false, "v1"));
  relay.RemoveRemoteMember(7, 2000, LogicCloseReason::kRemoteTimedOut);
  relay.AddRemoteMember(7, 2000);
  relay.UnregisterUDPChannel(7, true);
  relay.WaitIdle();

  // Removing the member with kRemoteTimedOut closes with 3, adding it again reopens, and leaving
  // the room closes with 2.
  EXPECT_EQ(audio.Events(), (Events{"open", "recv:a1", "close:3", "open", "close:2"}));
  EXPECT_EQ(video.Events(), (Events{"open", "recv:v1", "close:3", "open", "close:2"}));
  relay.UnregisterLogicChannel(7, 2000, audioId, true);
  relay.UnregisterLogicChannel(7, 2000, videoId, true);
  EXPECT_EQ(relay.ListenerCount(), 0u);
}

TEST(InProcessRelay, SendRecordsAndEchoesToLoopbackPartner) {
  InProcessRelay relay;
  RecordingListener partner;
  uint8_t id = 1;
  const uint8_t bytes[] = {'h', 'i'};
  EXPECT_FALSE(relay.SendData(9, bytes, 2, true)) << "not in room 9";
  relay.RegisterUDPChannel(9);
  relay.AddRemoteMember(9, 55);
  // With echo on, data sent to room 9 comes back as if from member 55.
  relay.SetEcho(9, 55, true);
  ASSERT_TRUE(relay.RegisterLogicChannel(0, 9, 55, &partner, id, true));
  ASSERT_TRUE(relay.SendData(9, bytes, 2, true));
  ASSERT_TRUE(relay.SendData(9, bytes, 1, false));  // video: no audio listener gets it
  relay.WaitIdle();
  EXPECT_EQ(partner.Events(), (Events{"open", "recv:hi"}));
  // Sent records both sends, video included, with their room, kind and bytes.
  auto sent = relay.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].roomId, 9u);
  EXPECT_TRUE(sent[0].isAudio);
  EXPECT_EQ(sent[1].bytes, std::vector<uint8_t>{'h'});
  relay.UnregisterLogicChannel(9, 55, id, true);
}

TEST(InProcessRelay, LogicIdsRunOutAfter256) {
  InProcessRelay relay;
  relay.RegisterUDPChannel(1);
  std::vector<RecordingListener> listeners(257);
  for (int i = 0; i < 256; ++i) {
    uint8_t id = 0;
    ASSERT_TRUE(relay.RegisterLogicChannel(0, 1, 10, &listeners[i], id, true));
    // Ids are handed out from 0 upward, the lowest free one each time.
    EXPECT_EQ(id, i);
  }
  uint8_t id = 0;
  // All 256 values of the uint8_t id are taken, so the 257th registration fails.
  EXPECT_FALSE(relay.RegisterLogicChannel(0, 1, 10, &listeners[256], id, true));
  uint8_t none = 0;
  // A null listener is refused too.
  EXPECT_FALSE(relay.RegisterLogicChannel(0, 1, 10, nullptr, none, true));
}


TEST(InProcessRelay, NoCallbackAfterUnregisterReturnsWhilePacketsArrive) {
  // Repeated 20 times because a race between a delivery and Unregister shows only occasionally.
  for (int round = 0; round < 20; ++round) {
    InProcessRelay relay;
    relay.RegisterUDPChannel(3);
    relay.AddRemoteMember(3, 77);
    auto listener = std::make_unique<GuardedListener>();
    uint8_t id = 0;
    ASSERT_TRUE(relay.RegisterLogicChannel(0, 3, 77, listener.get(), id, true));
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      const uint8_t b[4] = {1, 2, 3, 4};
      while (!stop.load()) relay.InjectFromRemote(3, 77, true, b, sizeof b);
    });
    while (listener->received.load() < 10) std::this_thread::yield();
    // Any callback that starts after this returns sees unregistered set and is counted as late.
    relay.UnregisterLogicChannel(3, 77, id, true);
    listener->unregistered = true;
    const int seen = listener->received.load();
    stop = true;
    sender.join();
    relay.WaitIdle();
    EXPECT_EQ(listener->late.load(), 0);
    // No delivery completed after the snapshot either.
    EXPECT_EQ(listener->received.load(), seen);
    listener.reset();  // destroyed right after unregistering, as the module does
  }
}

TEST(RelayManger, InitializeCreatesTheSelectedBackendAndConfigPassesThrough) {
  EXPECT_FALSE(RelayManger::SelectBackend("no-such-backend"));
  ASSERT_TRUE(RelayManger::SelectBackend("inproc"));
  RelayManger::Config(0x7F000001u, 4242u, 9000, 0);  // before Initialize: kept for later
  ASSERT_TRUE(RelayManger::Initialize(nullptr));
  ASSERT_NE(RelayManger::Instance(), nullptr);
  auto* backend = dynamic_cast<InProcessRelay*>(RelayManger::Instance()->Backend());
  ASSERT_NE(backend, nullptr);
  EXPECT_EQ(backend->LocalUin(), 4242u);
  EXPECT_EQ(backend->ConfigValue(2), 9000u);
  RelayManger::Config(1, 2, 3, 4);
  // Config after Initialize goes straight to the live back end.
  EXPECT_EQ(backend->ConfigValue(3), 4u);
  EXPECT_TRUE(RelayManger::Instance()->RegisterUDPChannel(5));
  // Calls through the manager reach the selected back end.
  EXPECT_EQ(backend->JoinedRooms(), std::set<uint32_t>{5});
  EXPECT_GT(RelayManger::GetLibSymbolTime(), 1600000000000LL);
  RelayManger::DestroyInstance();
  EXPECT_EQ(RelayManger::Instance(), nullptr);
  RelayManger::DestroyInstance();  // harmless twice
}

}  // namespace
