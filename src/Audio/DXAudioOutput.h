// The playback back end: the audio output's thread over a platform playback device. It
// opens the chosen device (the default when none is chosen or the chosen one fails, telling
// the host once with EVENT_AV_AUDIO_DEVICE), plays a looping ring of 50 blocks of 20 ms and
// keeps the blocks outputDelay + 1 ahead of the device's write cursor filled with mixed
// frames; every tenth block sets the output level meter.
//
// Contract:
// - Created by the output registrar; owned by the global audio state. Run() is the playback
//   thread (BaseThread): it owns the device while it runs and sleeps 19 ms between passes on
//   the process clock (BaseThread::SleepMs), so a ManualClock drives it in tests.
// - setPlayerVolume/getPlayerVolume run on the host thread; `deviceLock` guards the device
//   pointer they use against the playback thread opening and closing it. The device's own
//   operations are thread-safe for volume calls.
// - setPlayerMute/getPlayerMute go to the speaker volume controller (host thread).
// - The destructor stops the thread before anything else goes.
#pragma once

#include "Audio/AudioOutput.h"
#include "Mixer/CVolController.h"
#include "audio/AudioDevice.h"

#include <CommonDll/Mutex.h>
#include <CommonDll/ThreadAnnotations.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

class DXAudioOutput : public AudioOutput {
 public:
  static constexpr uint32_t kBlockBytes = 3840;
  static constexpr uint32_t kBlockCount = 50;
  static constexpr int kPassWaitMs = 19;

  explicit DXAudioOutput(std::shared_ptr<platform::audio::IAudioPlatform> platform);
  ~DXAudioOutput() override;

  void setPlayerVolume(int level) override;
  int getPlayerVolume() override;
  bool setPlayerMute(bool mute) override;
  bool getPlayerMute(bool* mute) override;

  // First block written after opening, and the block the write-ahead targets.
  static uint32_t InitialLastWritten(int outputDelay);
  static uint32_t TargetBlock(uint32_t writeCursor, int outputDelay);
  // The level meter value of one block of `values` 16-bit values (the first half counts).
  static int BlockLevel(const int16_t* block, uint32_t values);

  // Blocks written since construction (for the host's counters and tests).
  uint64_t blocksWritten() const { return blocksWritten_.load(std::memory_order_relaxed); }

 protected:
  void Run() override;

 private:
  // Opens the device as chosen in the audio state; null on failure (logged).
  std::unique_ptr<platform::audio::IPlaybackDevice> openDevice(bool* chosenFailed);
  // One pass over the blocks that fell due; false on a device failure (logged).
  bool fillDueBlocks(platform::audio::IPlaybackDevice* device, uint32_t* lastWritten);

  const std::shared_ptr<platform::audio::IAudioPlatform> platform_;
  std::unique_ptr<CVolController> volController_;
  Mutex deviceLock;
  std::unique_ptr<platform::audio::IPlaybackDevice> device_ GUARDED_BY(deviceLock);
  std::array<int16_t, kBlockBytes / 2> block_{};  // playback thread only
  std::atomic<uint64_t> blocksWritten_{0};
};
