// The module object and its event queue, white box: posting, draining on the host's pump,
// teardown, FreeEvent and GetName.
#include "AVEngine.h"
#include "AVModule.h"
#include "CommonDll/CircleBuffer.h"
#include "core/module_log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

using module_test::AssertLine;
using module_test::LogCapture;

// The only host event that drains the queue; other host events and notifications leave queued
// records in place, as the pump-only test checks.
const HostEvent kPump{HOST_EVENT_PUMP};

// The host side: records every delivered event (a copy) and the thread it arrived on.
class RecordingManager : public IModuleManager {
 public:
  // Each delivery stores a copy of the event, not the pointer, so its fields can still be checked
  // after the module has freed the record it delivered.
  struct Delivery {
    ModuleEvent event;
    std::thread::id thread;
  };

  // The lock lets test threads read the list while deliveries are being added.
  void DeliverEvent(ModuleEvent* event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    deliveries_.push_back(Delivery{*event, std::this_thread::get_id()});
  }
  // Returns a snapshot copy, so callers can iterate without holding the lock.
  std::vector<Delivery> Deliveries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return deliveries_;
  }
  size_t Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return deliveries_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Delivery> deliveries_;
};

// A record allocated as posters allocate it.
ModuleEvent* NewRecord(uint32_t eventId, uint32_t param1, uint32_t param2 = 0) {
  // Raw operator new followed by placement new mirrors how posters build records, so a record the
  // queue refuses is released with a plain ::operator delete.
  void* memory = ::operator new(sizeof(ModuleEvent));
  // Both route fields are always 5 and 4 here; the drain test checks that they arrive unchanged.
  return new (memory) ModuleEvent{eventId, 5, 4, param1, param2, 0, nullptr};
}

// Each test gets a freshly acquired module wired to its own recording host.
class ModuleQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = AVModule::Acquire();
    ASSERT_NE(module_, nullptr);
    // Without Initialize the module would have no host to deliver drained records to.
    module_->Initialize(&host_);
  }
  void TearDown() override {
    // Destroying the instance frees any records still queued before the module is released.
    module_->DestroyInstance();
    AVModule::Release();
    int32_t ignored;
    // Clears any pending camera stop a test left on the engine singleton, so it cannot leak into
    // the next test.
    AVEngine::Instance().TakePendingCameraStop(&ignored);
  }

  AVModule* module_ = nullptr;
  RecordingManager host_;
};

TEST(CircleBufferTest, HoldsOneLessThanItsSlotsAndWrapsBothIndices) {
  LogCapture log;
  CircleBuffer<int, 256> ring;
  // A 256-slot ring holds at most 255 entries, because one slot always stays empty to tell full
  // from empty.
  for (int i = 0; i < 255; ++i) ASSERT_TRUE(ring.Push(i));
  EXPECT_TRUE(ring.Full());
  // A push onto a full ring is refused and logs the ring's own assertion line once.
  EXPECT_FALSE(ring.Push(-1));
  EXPECT_EQ(log.Count(AssertLine("CommonDll/CircleBuffer", 77)), 1u);

  int value = -1;
  ASSERT_TRUE(ring.Pop(&value));
  EXPECT_EQ(value, 0);
  // After one pop there is room for exactly one more entry, which takes the last slot.
  ASSERT_TRUE(ring.Push(255));  // fills slot 255; the write index wraps to 0
  EXPECT_EQ(ring.WriteIndex(), 0);
  EXPECT_TRUE(ring.Full());
  for (int expected = 1; expected <= 255; ++expected) {
    ASSERT_TRUE(ring.Pop(&value));
    ASSERT_EQ(value, expected);
  }
  EXPECT_TRUE(ring.Empty());
  // 256 pushes and 256 pops in total, so the read index has also wrapped back to 0.
  EXPECT_EQ(ring.ReadIndex(), 0);
  EXPECT_FALSE(ring.Pop(&value));
  EXPECT_EQ(value, 255);  // an empty pop leaves the output alone
}

TEST_F(ModuleQueueTest, The256thPostFailsAndTheRecordStaysWithThePoster) {
  // 255 accepted posts fill the module's 256-slot queue.
  for (uint32_t i = 0; i < 255; ++i) {
    ASSERT_TRUE(module_->PostEvent(EVENT_AV_CHANNEL_OPEN, NewRecord(EVENT_AV_CHANNEL_OPEN, i)));
  }
  // Created after the fill, so only the rejection's lines are captured.
  LogCapture log;
  ModuleEvent* rejected = NewRecord(EVENT_AV_CHANNEL_OPEN, 255);
  EXPECT_FALSE(module_->PostEvent(EVENT_AV_CHANNEL_OPEN, rejected));
  const std::string ringLine = AssertLine("CommonDll/CircleBuffer", 77);
  const std::string moduleLine = AssertLine("AVModule", 1049);
  const std::string posterLine = AssertLine("Test/Poster", 42);
  // Only() filters out unrelated lines; the ring's assertion must come before the module's.
  EXPECT_EQ(log.Only({ringLine, moduleLine}), (std::vector<std::string>{ringLine, moduleLine}));
  ::operator delete(rejected);  // still ours: the queue did not take it

  // The posting helper logs the poster's own line after both and frees its record.
  log.Clear();
  // Posts the helper cannot queue return false; the order check shows the poster's line is logged
  // last.
  EXPECT_FALSE(PostModuleEvent(EVENT_AV_CHANNEL_CLOSE, 1, 2, 3, "Test/Poster", 42));
  EXPECT_EQ(log.Only({ringLine, moduleLine, posterLine}),
            (std::vector<std::string>{ringLine, moduleLine, posterLine}));

  // One pump delivers all 255 queued records in posting order; neither rejected record was queued.
  module_->OnEvent(&kPump);
  const auto deliveries = host_.Deliveries();
  ASSERT_EQ(deliveries.size(), 255u);
  for (uint32_t i = 0; i < 255; ++i) EXPECT_EQ(deliveries[i].event.param1, i);
}

TEST_F(ModuleQueueTest, AlternatingPostsAndDrainsDeliverEveryRecordOnceInOrder) {
  for (uint32_t i = 0; i < 300; ++i) {
    // Each post is drained straight away, so the queue never holds more than one record while 300
    // go through it.
    ASSERT_TRUE(PostModuleEvent(EVENT_AV_AUDIO_DEVICE, i, i + 1, i + 2, "Test/Poster", 1));
    module_->OnEvent(&kPump);
    ASSERT_EQ(host_.Count(), i + 1);
  }
  const auto deliveries = host_.Deliveries();
  for (uint32_t i = 0; i < 300; ++i) {
    const ModuleEvent& e = deliveries[i].event;
    EXPECT_EQ(e.eventId, EVENT_AV_AUDIO_DEVICE);
    // The helper fills the route fields with the same 5 and 4 that NewRecord uses.
    EXPECT_EQ(e.routeA, 5);
    EXPECT_EQ(e.routeB, 4);
    EXPECT_EQ(e.param1, i);
    EXPECT_EQ(e.param2, i + 1);
    EXPECT_EQ(e.param3, i + 2);
    EXPECT_EQ(e.attachment, nullptr);
  }
  // 300 entries went through 256 slots: both indices wrapped once.
  const AVModule::QueueIndices indices = module_->Indices();
  // 300 mod 256 is 44; equal indices mean the queue ended empty.
  EXPECT_EQ(indices.readIndex, 300 % 256);
  EXPECT_EQ(indices.writeIndex, 300 % 256);
}

TEST_F(ModuleQueueTest, ConcurrentPostersAreDeliveredExactlyOnceOnTheHostThread) {
  constexpr uint32_t kPosters = 4;
  constexpr uint32_t kPerPoster = 2000;
  std::vector<std::thread> posters;
  for (uint32_t p = 0; p < kPosters; ++p) {
    // Each poster tags records with its number in param1 and a running sequence in param2, and
    // spins on yield whenever the queue is full.
    posters.emplace_back([this, p] {
      for (uint32_t seq = 0; seq < kPerPoster; ++seq) {
        ModuleEvent* record = NewRecord(EVENT_AV_CHANNEL_OPEN, p, seq);
        while (!module_->PostEvent(EVENT_AV_CHANNEL_OPEN, record)) std::this_thread::yield();
      }
    });
  }
  // The deadline keeps a stuck drain from hanging the test; a shortfall then fails the size check
  // below.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (host_.Count() < kPosters * kPerPoster && std::chrono::steady_clock::now() < giveUp) {
    module_->OnEvent(&kPump);
    std::this_thread::yield();
  }
  // One last pump after the joins catches anything posted after the loop's final drain.
  for (std::thread& t : posters) t.join();
  module_->OnEvent(&kPump);

  const auto deliveries = host_.Deliveries();
  ASSERT_EQ(deliveries.size(), kPosters * kPerPoster);
  std::map<uint32_t, uint32_t> nextSeq;  // per poster: its records arrive in posting order
  for (const auto& d : deliveries) {
    // All deliveries must happen on the pumping thread, never on a poster's thread.
    EXPECT_EQ(d.thread, std::this_thread::get_id());
    // nextSeq starts at 0 for each poster, so any lost, duplicated or reordered record breaks the
    // run.
    ASSERT_EQ(d.event.param2, nextSeq[d.event.param1]) << "poster " << d.event.param1;
    ++nextSeq[d.event.param1];
  }
  for (uint32_t p = 0; p < kPosters; ++p) EXPECT_EQ(nextSeq[p], kPerPoster);
}

TEST_F(ModuleQueueTest, DestroyInstanceFreesQueuedRecordsUndelivered) {
  for (uint32_t i = 0; i < 10; ++i) {
    ASSERT_TRUE(PostModuleEvent(EVENT_AV_CHANNEL_OPEN, i, 0, 0, "Test/Poster", 1));
  }
  LogCapture log;
  // Ten records are still queued; destruction must free them without handing any to the host.
  module_->DestroyInstance();
  // The time is matched with \d+ because it varies between runs.
  EXPECT_EQ(log.CountMatching(R"(AVManager::DestroyInstance\(\)\.\.\.  time = \d+ )"), 1u);
  EXPECT_EQ(log.CountPrefix("AVManager::~AVManager(void): "), 1u);
  // A pump after destruction finds nothing to deliver.
  module_->OnEvent(&kPump);
  EXPECT_EQ(host_.Count(), 0u);
  const AVModule::QueueIndices indices = module_->Indices();
  EXPECT_EQ(indices.readIndex, indices.writeIndex);
}

TEST_F(ModuleQueueTest, OnlyThePumpDrainsAndThenOperatesTheVideoEngine) {
  const std::string operateLine = "AVManager::OperateVideoEngine()...关闭没有使用的视频设备";
  ASSERT_TRUE(PostModuleEvent(EVENT_AV_VIDEO_DEVICE, 7, 1, 0, "Test/Poster", 1));
  // The pending stop is what lets the pump's video-engine step log operateLine.
  AVEngine::Instance().SetPendingCameraStop(7);
  LogCapture log;

  // A host event other than the pump, a null event and a notification must neither drain the queue
  // nor operate the engine.
  const HostEvent other{0x20001002};
  module_->OnEvent(&other);
  module_->OnEvent(nullptr);
  module_->OnNotify(0x20001001);
  EXPECT_EQ(host_.Count(), 0u);
  EXPECT_EQ(log.Count(operateLine), 0u);

  // The pump delivers the single record and then runs the video-engine step once.
  module_->OnEvent(&kPump);
  EXPECT_EQ(host_.Count(), 1u);
  EXPECT_EQ(log.Count(operateLine), 1u);
  int32_t room = 0;
  EXPECT_FALSE(AVEngine::Instance().TakePendingCameraStop(&room));  // consumed by the pump

  // An empty queue still lets the pump operate the video engine.
  AVEngine::Instance().SetPendingCameraStop(8);
  // A second stop with an empty queue shows the engine step does not depend on there being records
  // to drain.
  module_->OnEvent(&kPump);
  EXPECT_EQ(log.Count(operateLine), 2u);
  EXPECT_EQ(host_.Count(), 1u);
}

TEST_F(ModuleQueueTest, DrainDropsRecordsWithAnUnknownEventId) {
  // An event id the drain does not recognise is dropped with AVModule's assertion line instead of
  // reaching the host.
  ASSERT_TRUE(module_->PostEvent(0x10006005, NewRecord(0x10006005, 1)));
  ASSERT_TRUE(module_->PostEvent(EVENT_AV_CHANNEL_CLOSE, NewRecord(EVENT_AV_CHANNEL_CLOSE, 2)));
  LogCapture log;
  module_->OnEvent(&kPump);
  EXPECT_EQ(log.Count(AssertLine("AVModule", 1079)), 1u);
  const auto deliveries = host_.Deliveries();
  // The known record queued after the bad one is still delivered.
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].event.param1, 2u);
}

TEST_F(ModuleQueueTest, NullRecordIsRefused) {
  LogCapture log;
  // A null record is refused before it reaches the ring.
  EXPECT_FALSE(module_->PostEvent(EVENT_AV_CHANNEL_OPEN, nullptr));
  EXPECT_EQ(log.Count(AssertLine("AVModule", 1051)), 1u);
}

TEST(ModulePostingTest, PostingWithoutAModuleLogsThePosterLine) {
  // Runs outside the fixture, so no module exists and the helper has nowhere to post.
  ASSERT_EQ(AVModule::Instance(), nullptr);
  LogCapture log;
  EXPECT_FALSE(PostModuleEvent(EVENT_AV_AUDIO_DEVICE, 0, 1, 0, "Audio/DirectSound", 300));
  EXPECT_EQ(log.Count(AssertLine("Audio/DirectSound", 300)), 1u);
}

// The destructor sets the caller's flag, so the test can see whether FreeEvent destroyed the
// attachment.
struct Probe : EventAttachment {
  explicit Probe(bool* destroyed) : destroyed(destroyed) {}
  ~Probe() override { *destroyed = true; }
  bool* destroyed;
};

TEST(ModuleFreeEventTest, DestroysAttachmentsOfHostAndModuleEventIdsOnly) {
  struct Case {
    uint32_t eventId;
    bool destroyed;
  };
  // The ids probe both sides of the edges: 0x2FFFFFFF destroys its attachment while 0x30000000
  // does not, and ids with a top nibble of 0 or F do not.
  const Case cases[] = {
      {0x30000000, false}, {0x20001001, true}, {0x10006001, true},
      {0x2FFFFFFF, true},  {0x00000001, false}, {0xF0000000, false},
  };
  AVModule module;
  for (const Case& c : cases) {
    bool destroyed = false;
    auto* probe = new Probe(&destroyed);
    ModuleEvent record{c.eventId, 5, 4, 0, 0, 0, probe};
    // FreeEvent must also clear the record's attachment pointer when it destroys it.
    module.FreeEvent(c.eventId, &record);
    EXPECT_EQ(destroyed, c.destroyed) << std::hex << c.eventId;
    EXPECT_EQ(record.attachment, c.destroyed ? nullptr : probe) << std::hex << c.eventId;
    // An attachment FreeEvent left alone is still the test's to delete.
    if (!destroyed) delete probe;
  }
  ModuleEvent bare{HOST_EVENT_PUMP, 5, 4, 0, 0, 0, nullptr};
  // A record with no attachment, and a null record, must both be accepted quietly.
  module.FreeEvent(HOST_EVENT_PUMP, &bare);
  module.FreeEvent(HOST_EVENT_PUMP, nullptr);
  EXPECT_EQ(bare.attachment, nullptr);
}

TEST(ModuleNameTest, GetNameIsAVModule) {
  AVModule module;
  // GetName returns a UTF-16 string, compared here through std::u16string.
  EXPECT_EQ(std::u16string(module.GetName()), u"AVModule");
}

}  // namespace
