/*
 * Drives playback. Run opens the chosen or default playback device, fills its 50-block ring with
 * silence and starts it. Every 19 ms after that, fillDueBlocks mixes frames into the blocks
 * between the last one written and the one just past the device's write cursor plus outputDelay.
 * device_ is shared with the host thread's volume calls under deviceLock; the playback thread owns
 * it from opening until it is closed at the end of Run or in the destructor. Mute goes through a
 * CVolController built at construction. The static helpers hold the block arithmetic and the meter
 * formula.
 */
#include "Audio/DXAudioOutput.h"

#include "AVModule.h"
#include "Audio/AudioState.h"

#include <avmodule/Module.h>

#include <CommonDll/AssertLogger.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

using platform::audio::DeviceId;
using platform::audio::IPlaybackDevice;

namespace {

constexpr int kVolumeRange = 5000;  // hundredths of a decibel between level 0 and 255
// 3840 × 50 = 192000 bytes, one second of 48 kHz stereo 16-bit sound.
constexpr uint32_t kRingBytes = DXAudioOutput::kBlockBytes * DXAudioOutput::kBlockCount;

// The level meter's frame counter (process-wide, playback thread only).
std::atomic<uint8_t> g_levelCounter{0};

std::optional<DeviceId> ChosenDevice() {
  AudioState& state = AudioState::Get();
  MutexLocker guard(&state.lock);
  // Only an id of exactly 16 bytes counts as chosen; any other length, including empty, falls back
  // to the default device.
  if (state.outputDeviceId.size() != 16) return std::nullopt;
  DeviceId id{};
  std::copy(state.outputDeviceId.begin(), state.outputDeviceId.end(), id.begin());
  return id;
}

}  // namespace

DXAudioOutput::DXAudioOutput(std::shared_ptr<platform::audio::IAudioPlatform> platform)
    : platform_(std::move(platform)) {
  volController_ = std::make_unique<CVolController>(platform_, ChosenDevice());
  if (!volController_->InitializeMixer()) {
    g_Logger.LogAssert("获取混音器信息失败，请确认是否安装混音器设备...");
  }
  running.store(true);
}

DXAudioOutput::~DXAudioOutput() {
  running.store(false);
  StopAndWaitForThread();
  // Run closes the device when it exits; this covers a device that is still set once the thread
  // has stopped.
  MutexLocker guard(&deviceLock);
  if (device_) {
    device_->Stop();
    device_->Close();
    device_.reset();
  }
}

uint32_t DXAudioOutput::InitialLastWritten(int outputDelay) {
  // Equals outputDelay - 1 modulo 50: a delay of 2 gives 51 % 50 = 1, and a delay of 0 gives 49,
  // the block before 0.
  return static_cast<uint32_t>(outputDelay + 49) % kBlockCount;
}

uint32_t DXAudioOutput::TargetBlock(uint32_t writeCursor, int outputDelay) {
  // The block under the write cursor plus delay + 1: cursor 7680 (block 2) with delay 2 gives 5.
  // fillDueBlocks stops writing when the next block would be this one.
  return (writeCursor / kBlockBytes + static_cast<uint32_t>(outputDelay) + 1) % kBlockCount;
}

int DXAudioOutput::BlockLevel(const int16_t* block, uint32_t values) {
  // Only the first half of values is summed, so 1920 values measure 960 samples. The scale matches
  // the input meter (a mean magnitude of 3277 reads 255). Zero or one value gives 0.
  const uint32_t count = values / 2;
  if (count == 0) return 0;
  int64_t sum = 0;
  for (uint32_t i = 0; i < count; ++i) sum += std::abs(static_cast<int>(block[i]));
  return static_cast<int16_t>(sum * 255 * 20 / (static_cast<int64_t>(count) * 65535));
}

void DXAudioOutput::setPlayerVolume(int level) {
  MutexLocker guard(&deviceLock);
  if (!device_) return;
  // Level 255 maps to 0, level 0 to -5000, and level 128 to 128*5000/255 - 5000 = -2491, in
  // hundredths of a decibel.
  if (!device_->SetVolume(level * kVolumeRange / 255 - kVolumeRange)) {
    g_Logger.LogAssert("Set volume error %s.", "device volume not set");
  }
}

int DXAudioOutput::getPlayerVolume() {
  MutexLocker guard(&deviceLock);
  // -1 means there is no open device or the read failed.
  if (!device_) return -1;
  int volume = 0;
  if (!device_->GetVolume(&volume)) {
    g_Logger.LogAssert("Get volume error %s.", "device volume not read");
    return -1;
  }
  // Inverse of the mapping, truncated: -2491 reads back as 2509*255/5000 = 127, so a set followed
  // by a get can come back one lower.
  return (volume + kVolumeRange) * 255 / kVolumeRange;
}

bool DXAudioOutput::setPlayerMute(bool mute) {
  // Muting zeroes the speakers line; unmuting brings back the level it had.
  return mute ? volController_->ZeroVolume() : volController_->RestoreVolume();
}

bool DXAudioOutput::getPlayerMute(bool* mute) {
  bool audible = false;
  // mute is optional; the result is reported without it.
  const bool ok = volController_->IsAudible(&audible);
  if (mute) *mute = !audible;
  return ok;
}

std::unique_ptr<IPlaybackDevice> DXAudioOutput::openDevice(bool* chosenFailed) {
  *chosenFailed = false;
  std::unique_ptr<IPlaybackDevice> device;
  if (!platform_) {
    g_Logger.LogAssert("DXAudioOutput: DirectSoundCreate");
    return nullptr;
  }
  if (std::optional<DeviceId> chosen = ChosenDevice()) {
    g_Logger.LogAssert("DXAudioOutput:Trace1 , len = %d\n", static_cast<int>(chosen->size()));
    device = platform_->OpenPlayback(&*chosen);
    if (!device) {
      g_Logger.LogAssert("DXAudioOutput: DirectSoundCreate8 error\n");
      *chosenFailed = true;
    }
    g_Logger.LogAssert("DXAudioOutput prefered output device create ok\n");
  }
  g_Logger.LogAssert("DXAudioOutput:DirectSoundCreate8 1\n");
  if (!device) {
    device = platform_->OpenPlayback(nullptr);
    if (!device) {
      g_Logger.LogAssert("DXAudioOutput: DirectSoundCreate");
      return nullptr;
    }
  }
  return device;
}

bool DXAudioOutput::fillDueBlocks(IPlaybackDevice* device, uint32_t* lastWritten) {
  uint32_t playCursor = 0;
  uint32_t writeCursor = 0;
  if (!device->GetCurrentPosition(&playCursor, &writeCursor)) {
    g_Logger.LogAssert("DXAudioOutputUser: GetCurrentPosition");
    return false;
  }
  SetRunningState(true);
  const int delay = AudioState::Get().outputDelay.load(std::memory_order_relaxed);
  const int ch = channels.load();
  const uint32_t values = static_cast<uint32_t>(frameSize * ch);
  const uint32_t blockBytes = values * 2;
  uint32_t target = TargetBlock(writeCursor, delay);
  // Writes the blocks after lastWritten up to the one before target: with lastWritten 1 and target
  // 5 it writes blocks 2, 3 and 4. When lastWritten + 1 is already target, nothing is written.
  while ((*lastWritten + 1) % kBlockCount != target) {
    const uint32_t next = (*lastWritten + 1) % kBlockCount;
    *lastWritten = next;
    // When mixFrame returns false, the block is written as silence.
    if (!mixFrame(block_.data(), values)) std::fill(block_.begin(), block_.begin() + values, 0);
    const uint8_t counter = g_levelCounter.fetch_add(1, std::memory_order_relaxed);
    // values must not exceed the 1920 values that block_ holds.
    if (counter % 10 == 0) level.store(BlockLevel(block_.data(), values));
    // Block n is written at n * blockBytes, so blockBytes has to equal kBlockBytes for the blocks
    // to land on the ring's 3840-byte slots.
    if (!device->Write(next * blockBytes, reinterpret_cast<const uint8_t*>(block_.data()),
                       blockBytes)) {
      g_Logger.LogAssert("DXAudioOutput: Lock block %u (%d bytes)", next,
                         static_cast<int>(blockBytes));
      return false;
    }
    blocksWritten_.fetch_add(1, std::memory_order_relaxed);
    // The cursor is read again after each block, so a pass keeps up with a device that advances
    // while it writes.
    if (!device->GetCurrentPosition(&playCursor, &writeCursor)) {
      g_Logger.LogAssert("DXAudioOutputUser: GetCurrentPosition");
      return false;
    }
    target = TargetBlock(writeCursor, delay);
  }
  return true;
}

void DXAudioOutput::Run() {
  // These defaults are published before the device opens; once it opens they change to stereo.
  channels.store(1);
  frequency.store(48000);
  sampleFormat.store(0);

  bool chosenFailed = false;
  std::unique_ptr<IPlaybackDevice> opened = openDevice(&chosenFailed);
  IPlaybackDevice* device = opened.get();
  bool ok = device != nullptr;
  if (ok) {
    g_Logger.LogAssert("DXAudioOutput:DirectSoundCreate8,SetCooperativeLevel,CreateSoundBuffer ok\n");
    // The mix and the ring are stereo 16-bit at 48 kHz (channel mask 0x3).
    frequency.store(48000);
    channels.store(2);
    sampleFormat.store(0);
    g_Logger.LogAssert("DXAudioOutput: Primary buffer of %ld Hz, %d channels, %d bits", 48000L, 2,
                       16);
    g_Logger.LogAssert("DXAudioOutputUser: New %dHz output buffer of %ld bytes", 48000,
                       static_cast<long>(kRingBytes));
    {
      MutexLocker guard(&deviceLock);
      device_ = std::move(opened);
    }
    if (chosenFailed) {
      g_Logger.LogAssert("Opening chosen DirectSound Output failed. Default device will be used.\n");
      // The event carries 0: playback goes on with the default device.
      PostModuleEvent(EVENT_AV_AUDIO_DEVICE, 0, 0, 0, "Audio/DirectSound", 508);
    }
    g_Logger.LogAssert("DXAudioOutput:directsound  initialized\n");
    prepareMixer();
    // The whole ring starts as silence, so playback begins on zeros until the blocks ahead of the
    // cursor are mixed.
    const std::vector<uint8_t> silence(kRingBytes, 0);
    if (!device->Write(0, silence.data(), kRingBytes)) {
      g_Logger.LogAssert("DXAudioOutputUser: Initial Lock");
      ok = false;
    } else if (!device->Play()) {
      g_Logger.LogAssert("DXAudioOutputUser: Play");
      ok = false;
    }
  }

  // With the cursor at 0 after starting, the first pass writes only block outputDelay, the one
  // after InitialLastWritten and before TargetBlock.
  uint32_t lastWritten =
      InitialLastWritten(AudioState::Get().outputDelay.load(std::memory_order_relaxed));
  // Any device failure ends the loop, and the device is then closed below.
  while (ok && !IsStopRequested() && running.load()) {
    ok = fillDueBlocks(device, &lastWritten);
    if (ok) SleepMs(kPassWaitMs);
  }

  {
    MutexLocker guard(&deviceLock);
    if (device_) {
      device_->Stop();
      device_->Close();
      device_.reset();
    }
  }
  CancelStopRequest();
  SetRunningState(false);
}
