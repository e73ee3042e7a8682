/*
 * Simulates the network for the loopback check. LoopbackSend copies each payload into a multimap
 * ordered by due time, dropping some at random according to loopbackLoss and delaying some by up
 * to loopbackJitter. LoopbackDeliver, called from the loopback source's frame production, hands
 * every payload that is due to the output's intake. One lock guards the queue, the clocks and the
 * random source. When the queue has gone unserved for more than 100 ms, the sender pokes the
 * output with an empty payload so the loopback source exists to pull again.
 */
#include "Audio/LoopbackTest.h"

#include "Audio/AudioInput.h"
#include "Audio/AudioOutput.h"
#include "Audio/AudioPayload.h"
#include "Audio/AudioState.h"
#include "Audio/RemoteAudioOutput.h"

#include <CommonDll/AssertLogger.h>
#include <CommonDll/Mutex.h>
#include <CommonDll/ThreadAnnotations.h>
#include <CommonDll/TimeUtils.h>

#include <map>
#include <memory>
#include <random>
#include <span>
#include <vector>

namespace LoopbackTest {
namespace {

constexpr int64_t kServedRecentlyMs = 100;
constexpr int kRandomMax = 32767;

Mutex g_queueLock;
// Payloads waiting for delivery, by due time in seconds since the start clock.
std::multimap<float, std::vector<uint8_t>> g_queue GUARDED_BY(g_queueLock);
int64_t g_startMs GUARDED_BY(g_queueLock) = 0;
int64_t g_lastDeliveryMs GUARDED_BY(g_queueLock) = 0;
bool g_installed GUARDED_BY(g_queueLock) = false;
// Default-seeded, so the drop and jitter sequence repeats after each ResetForTesting.
std::minstd_rand g_random GUARDED_BY(g_queueLock);

int NextRandom() REQUIRES(g_queueLock) {
  return static_cast<int>(g_random() % (kRandomMax + 1));  // 0 .. 32767
}

float SecondsSinceStart(int64_t nowMs) REQUIRES(g_queueLock) {
  return static_cast<float>(static_cast<double>(nowMs - g_startMs) / 1000.0);
}

}  // namespace

void Install() {
  {
    MutexLocker locker(&g_queueLock);
    // The clock starts only on the first call, but the hooks are set again on every call.
    if (!g_installed) {
      g_startMs = TimeUtils::Milliseconds();
      g_lastDeliveryMs = g_startMs;
      g_installed = true;
    }
  }
  AudioInputEngine::SetLoopbackSink(&LoopbackSend);
  RemoteAudioRegistry::SetLoopbackDeliver(&LoopbackDeliver);
}

void LoopbackSend(const uint8_t* payload, int length) {
  if (payload == nullptr || length <= 0) return;
  AudioState& state = AudioState::Get();
  const float loss = state.loopbackLoss.load(std::memory_order_relaxed);
  const float jitter = state.loopbackJitter.load(std::memory_order_relaxed);
  const int64_t now = TimeUtils::Milliseconds();
  bool stale = false;
  {
    MutexLocker locker(&g_queueLock);
    // r / 32767 runs from 0 to 1. A loss of 0 never drops, and a loss of 1 drops every payload
    // except when r is 32767.
    if (loss > static_cast<float>(NextRandom()) / kRandomMax) {
      g_Logger.LogAssert("Drop");
      return;
    }
    const bool recent = now - g_lastDeliveryMs <= kServedRecentlyMs;
    float due = SecondsSinceStart(now);
    // Jitter applies only while the queue is being served: with jitter 0.2 and r 16384 the payload
    // falls due about 0.1 s later. Payloads with equal due times keep their arrival order in the
    // multimap.
    if (recent) due += static_cast<float>(NextRandom()) / kRandomMax * jitter;
    g_queue.emplace(due, std::vector<uint8_t>(payload, payload + length));
    stale = now - g_lastDeliveryMs > kServedRecentlyMs;
  }
  // Nobody has served the queue lately: make sure the loopback source exists. The empty
  // payload only finds or creates it; it queues nothing.
  if (stale) {
    if (std::shared_ptr<AudioOutput> output = AudioOutputEngine::Get()) {
      output->acceptPayload(RemoteAudioRegistry::LoopbackRecord(), std::span<const uint8_t>(), 0,
                            AudioPayload::CodecTypeOf(payload[0]));
    }
  }
}

void LoopbackDeliver() {
  MutexLocker locker(&g_queueLock);
  std::shared_ptr<AudioOutput> output = AudioOutputEngine::Get();
  // The early return leaves g_lastDeliveryMs as it was, so an empty queue soon counts as unserved
  // and the next send recreates the source.
  if (!output || g_queue.empty()) return;
  const int64_t nowMs = TimeUtils::Milliseconds();
  const float now = SecondsSinceStart(nowMs);
  std::vector<uint8_t> list;
  while (!g_queue.empty() && g_queue.begin()->first <= now) {
    std::vector<uint8_t> payload = std::move(g_queue.begin()->second);
    g_queue.erase(g_queue.begin());
    // Every queued payload holds at least one byte, because LoopbackSend rejects empty ones.
    const uint8_t header = payload[0];
    FrameStream stream =
        FrameStream::ForReading(payload.data() + 1, static_cast<uint32_t>(payload.size() - 1));
    // The sequence varint after the header is stripped; the intake gets the header followed by the
    // remaining entries.
    const uint32_t sequence = static_cast<uint32_t>(stream.readVarInt());
    const size_t rest = 1 + stream.position();
    list.assign(1, header);
    if (rest < payload.size()) list.insert(list.end(), payload.begin() + rest, payload.end());
    output->acceptPayload(RemoteAudioRegistry::LoopbackRecord(), list, sequence,
                          AudioPayload::CodecTypeOf(header) & 7);
  }
  // Recorded only when the queue was not empty.
  g_lastDeliveryMs = nowMs;
}

size_t QueuedCount() {
  MutexLocker locker(&g_queueLock);
  return g_queue.size();
}

void ResetForTesting() {
  MutexLocker locker(&g_queueLock);
  g_queue.clear();
  g_startMs = TimeUtils::Milliseconds();
  g_lastDeliveryMs = g_startMs;
  g_random.seed();
}

}  // namespace LoopbackTest
