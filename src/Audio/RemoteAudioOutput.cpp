/*
 * Keeps one RemoteAudioOutput record per remote speaker in a locked map keyed by SpeakerKey(room,
 * uin), and routes incoming payloads to the output's intake for that record. Removals take records
 * out under the registry lock and detach their playback sources afterwards, with the lock
 * released. ReceiveAudioPayload drops payloads of paused or unknown speakers and codec types above
 * 1, updates loss counts from sequence gaps, and rebuilds the payload into the intake's byte list.
 * Loss statistics sit in their own locked struct and publish a ratio once per 30-second window.
 * The loopback record stands outside the map, and its deliver hook is an atomic function pointer.
 */
#include "Audio/RemoteAudioOutput.h"

#include "Audio/AudioOutput.h"
#include "Audio/AudioPayload.h"
#include "Audio/AudioState.h"

#include <CommonDll/Mutex.h>
#include <CommonDll/ThreadAnnotations.h>
#include <CommonDll/TimeUtils.h>

#include <cstring>
#include <map>
#include <vector>

namespace {

constexpr int64_t kLossWindowMs = 30000;

struct Registry {
  Mutex lock;
  std::map<uint64_t, RemoteAudioOutputPtr> records GUARDED_BY(lock);
};

Registry& TheRegistry() {
  static Registry registry;  // destroyed when the module is unloaded
  return registry;
}

struct LossStats {
  Mutex lock;
  uint32_t good GUARDED_BY(lock) = 0;
  uint32_t lost GUARDED_BY(lock) = 0;
  int64_t windowStart GUARDED_BY(lock) = 0;
  // Atomic so GetAudioLossRatio can read it without the lock; it holds the lost share of the last
  // closed window.
  std::atomic<float> ratio{0.0f};
};

LossStats& TheLossStats() {
  static LossStats stats;
  return stats;
}

std::atomic<RemoteAudioRegistry::LoopbackDeliverFn> g_loopbackDeliver{nullptr};

// Removes the record's playback source from the output, when there is one.
void RemoveSource(const RemoteAudioOutputPtr& record) {
  if (!record) return;
  std::shared_ptr<AudioOutput> output = AudioOutputEngine::Get();
  if (output) output->removeUserOf(record.get());
}

// Takes the records selected by `pick` out of the registry (in key order), then removes their
// sources with the registry lock released.
template <typename Pick>
void TakeOut(Pick pick) {
  std::vector<RemoteAudioOutputPtr> taken;
  Registry& registry = TheRegistry();
  {
    MutexLocker guard(&registry.lock);
    for (auto it = registry.records.begin(); it != registry.records.end();) {
      // erase returns the next iterator, so the walk goes on without skipping an entry.
      if (pick(*it->second)) {
        taken.push_back(std::move(it->second));
        it = registry.records.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const RemoteAudioOutputPtr& record : taken) RemoveSource(record);
}

void UpdateLossStats(RemoteAudioOutput& record, uint32_t sequence) {
  LossStats& stats = TheLossStats();
  MutexLocker guard(&stats.lock);
  const int64_t now = TimeUtils::Milliseconds();
  const int64_t elapsed = now - stats.windowStart;
  // The first call (windowStart 0) or a clock that went back also closes the window. The ratio
  // then holds the share of the window just ended, so the current window shows up only once it
  // closes.
  if (elapsed > kLossWindowMs || elapsed < 0) {
    const uint32_t total = stats.lost + stats.good;
    stats.ratio.store(total == 0 ? 0.0f
                                 : static_cast<float>(stats.lost) / static_cast<float>(total),
                      std::memory_order_relaxed);
    stats.good = 0;
    stats.lost = 0;
    stats.windowStart = now;
  }
  // The gap is unsigned: 1 or 2, or 0 for a repeat, counts as good.
  const uint32_t d = sequence - record.lastSequence.load(std::memory_order_relaxed);
  if (d <= 2) {
    stats.good += 1;
  } else {
    // Larger gaps count half the missing steps: a gap of 5 gives e = 3 and adds 1 lost, while 3
    // adds 0. From 22 up e is 2, so a large jump, or a sequence that went backwards and wrapped to
    // a huge gap, adds 1.
    const uint32_t e = (d - 2 < 20) ? d - 2 : 2;
    stats.lost += e / 2;
  }
  record.lastSequence.store(sequence, std::memory_order_relaxed);
}

}  // namespace

RemoteAudioOutputPtr RemoteAudioRegistry::Add(int32_t roomId, int32_t uin) {
  auto record = std::make_shared<RemoteAudioOutput>(static_cast<uint32_t>(roomId),
                                                    static_cast<uint32_t>(uin));
  RemoteAudioOutputPtr replaced;
  Registry& registry = TheRegistry();
  {
    MutexLocker guard(&registry.lock);
    // operator[] creates the slot for a new speaker; an existing record is moved out and replaced.
    RemoteAudioOutputPtr& slot = registry.records[SpeakerKey(roomId, uin)];
    replaced = std::move(slot);
    slot = record;
  }
  // The replaced record's source has no record in the registry any more.
  RemoveSource(replaced);
  return record;
}

void RemoteAudioRegistry::Remove(int32_t roomId, int32_t uin) {
  const uint64_t key = SpeakerKey(roomId, uin);
  RemoteAudioOutputPtr record;
  Registry& registry = TheRegistry();
  {
    MutexLocker guard(&registry.lock);
    auto it = registry.records.find(key);
    // Removing an unknown speaker does nothing.
    if (it == registry.records.end()) return;
    record = std::move(it->second);
    registry.records.erase(it);
  }
  RemoveSource(record);
}

void RemoteAudioRegistry::ClearRoom(int32_t roomId) {
  const uint32_t room = static_cast<uint32_t>(roomId);
  // The room is compared as unsigned, the same cast Add stores.
  TakeOut([room](const RemoteAudioOutput& r) { return r.room == room; });
}

void RemoteAudioRegistry::ClearAll() {
  TakeOut([](const RemoteAudioOutput&) { return true; });
}

bool RemoteAudioRegistry::SetPaused(int32_t roomId, int32_t uin, bool paused) {
  Registry& registry = TheRegistry();
  MutexLocker guard(&registry.lock);
  auto it = registry.records.find(SpeakerKey(roomId, uin));
  // Returns false when the speaker has no record; the flag is set atomically on the shared record.
  if (it == registry.records.end()) return false;
  it->second->paused.store(paused, std::memory_order_relaxed);
  return true;
}

bool RemoteAudioRegistry::IsPaused(int32_t roomId, int32_t uin) {
  Registry& registry = TheRegistry();
  MutexLocker guard(&registry.lock);
  auto it = registry.records.find(SpeakerKey(roomId, uin));
  return it != registry.records.end() && it->second->paused.load(std::memory_order_relaxed);
}

RemoteAudioOutputPtr RemoteAudioRegistry::Find(int32_t roomId, int32_t uin) {
  Registry& registry = TheRegistry();
  MutexLocker guard(&registry.lock);
  auto it = registry.records.find(SpeakerKey(roomId, uin));
  // Returns a shared_ptr copy, so the record stays alive after the lock is released.
  return it == registry.records.end() ? nullptr : it->second;
}

bool RemoteAudioRegistry::Empty() { return Size() == 0; }

size_t RemoteAudioRegistry::Size() {
  Registry& registry = TheRegistry();
  MutexLocker guard(&registry.lock);
  return registry.records.size();
}

const RemoteAudioOutputPtr& RemoteAudioRegistry::LoopbackRecord() {
  // Destroyed with the module's statics at unload, after DestroyInstance has stopped every
  // thread that could still hold it (a leaked record would outlive a dlclose).
  static const RemoteAudioOutputPtr record =
      std::make_shared<RemoteAudioOutput>(0u, 0u, u"Loopy");
  return record;
}

void RemoteAudioRegistry::SetLoopbackDeliver(LoopbackDeliverFn fn) {
  // Release store paired with the acquire load below, so a reader that sees the pointer also sees
  // the writes made before it was set.
  g_loopbackDeliver.store(fn, std::memory_order_release);
}

RemoteAudioRegistry::LoopbackDeliverFn RemoteAudioRegistry::LoopbackDeliver() {
  return g_loopbackDeliver.load(std::memory_order_acquire);
}

void ReceiveAudioPayload(int32_t roomId, int32_t uin, const uint8_t* payload, size_t length) {
  if (payload == nullptr || length == 0) return;
  // For a paused speaker the wave tap, when the state exists, gets one zero sample, and the
  // payload is neither counted for loss nor played.
  if (RemoteAudioRegistry::IsPaused(roomId, uin)) {
    AudioState* state = AudioState::Find();
    WaveTapCallback tap = state ? state->waveTap.load(std::memory_order_acquire) : nullptr;
    if (tap) {
      static const int16_t kZero = 0;
      tap(uin, roomId, &kZero, 1);
    }
    return;
  }
  AudioPayload::PayloadHeader header;
  if (!AudioPayload::ReadPayloadHeader(payload, length, &header)) return;
  RemoteAudioOutputPtr record = RemoteAudioRegistry::Find(roomId, uin);
  // The record must exist, and only codec types 0 and 1 are played.
  if (!record || header.codecType > 1) return;

  // Loss is counted only for payloads that reached a known, unpaused speaker.
  UpdateLossStats(*record, header.sequence);

  std::shared_ptr<AudioOutput> output = AudioOutputEngine::Get();
  if (!output) return;
  // The intake's byte list: the target bits, then the frame entries after the sequence.
  uint8_t bytes[AudioPayload::kMaxPayloadBytes + 1];
  const size_t entries = length - header.entriesOffset;
  // A payload is dropped when its entries plus the target byte exceed kMaxPayloadBytes + 1.
  if (entries + 1 > sizeof(bytes)) return;
  // Keeps the low five bits of the header as the target bits.
  bytes[0] = static_cast<uint8_t>(header.header & 0x1F);
  if (entries > 0) std::memcpy(bytes + 1, payload + header.entriesOffset, entries);
  output->acceptPayload(record, std::span<const uint8_t>(bytes, entries + 1), header.sequence,
                        header.codecType);
}

void ReceiveAudioPayload(const uint8_t* payload, size_t length, int32_t roomId, int32_t uin) {
  // Same intake, with the room and uin given after the bytes.
  ReceiveAudioPayload(roomId, uin, payload, length);
}

// Lock-free; reports the ratio of the last closed window.
float GetAudioLossRatio() { return TheLossStats().ratio.load(std::memory_order_relaxed); }

AudioLossStats GetAudioLossStats() {
  LossStats& stats = TheLossStats();
  MutexLocker guard(&stats.lock);
  AudioLossStats out;
  out.good = stats.good;
  out.lost = stats.lost;
  out.windowStartMs = stats.windowStart;
  out.ratio = stats.ratio.load(std::memory_order_relaxed);
  return out;
}

void ResetAudioLossStats() {
  LossStats& stats = TheLossStats();
  MutexLocker guard(&stats.lock);
  stats.good = 0;
  stats.lost = 0;
  // The window restarts now, so the next 30 s count into it rather than closing at the first
  // payload.
  stats.windowStart = TimeUtils::Milliseconds();
  stats.ratio.store(0.0f, std::memory_order_relaxed);
}
