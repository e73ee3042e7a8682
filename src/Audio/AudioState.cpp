#include "Audio/AudioState.h"

#include <cmath>
#include <limits>

namespace {
// Set once the state is fully constructed, cleared when it is destroyed at unload.
std::atomic<AudioState*> g_audioState{nullptr};
}  // namespace

float LevelToVolume(int64_t level) { return static_cast<float>(level) / 255.0f; }

int32_t VolumeToLevel(float volume) {
  const double level = std::trunc(static_cast<double>(volume) * 255.0);
  if (std::isnan(level)) return 0;
  if (level >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  if (level <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(level);
}

AudioState& AudioState::Get() {
  static AudioState state;  // constructed once, thread-safe; destroyed at unload
  return state;
}

AudioState* AudioState::Find() { return g_audioState.load(std::memory_order_acquire); }

AudioState::AudioState() { g_audioState.store(this, std::memory_order_release); }

AudioState::~AudioState() {
  g_audioState.store(nullptr, std::memory_order_release);
  std::shared_ptr<AudioOutput> lastOutput;
  std::shared_ptr<AudioInput> lastInput;
  {
    MutexLocker locker(&lock);
    roomVolumes.clear();
    lastOutput.swap(output);
    lastInput.swap(input);
  }
  // Released outside the lock: their destructors take the mixer and encode locks, under
  // which the audio threads take this state's lock. The output goes before the input.
  lastOutput.reset();
  lastInput.reset();
}

float AudioState::RoomVolume(int32_t roomId) const {
  MutexLocker locker(&lock);
  auto it = roomVolumes.find(roomId);
  return it == roomVolumes.end() ? 1.0f : it->second;
}

void AudioState::SetRoomVolume(int32_t roomId, float volume) {
  MutexLocker locker(&lock);
  roomVolumes[roomId] = volume;
}
