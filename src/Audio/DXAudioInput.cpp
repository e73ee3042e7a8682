/*
 * Runs the microphone capture thread over a platform capture device and offers per-call microphone
 * controls. Run opens the chosen capture device, or the default one if that fails, and then polls
 * the device's ring. For each frame it uses CaptureWaitPacer to size the sleeps until 3840 bytes
 * lie past readOffset, then hands the frame to processFrame, which mutes or scales it into pcm(),
 * updates the level meter and encodes it. captureBuffer_ belongs to the capture thread and is
 * closed when Run ends, or in the destructor once the thread has stopped. Each microphone method
 * opens a fresh control of the chosen or default device and drops it on return.
 */
#include "Audio/DXAudioInput.h"

#include "AVModule.h"
#include "Audio/AudioBackends.h"
#include "Audio/AudioState.h"

#include <CommonDll/AssertLogger.h>

#include <avmodule/Module.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

namespace pa = platform::audio;

static_assert(std::endian::native == std::endian::little,
              "the capture ring holds little-endian samples copied as they are");
// Frames read here are the encoder's frames, so the two sizes must agree.
static_assert(DXAudioInput::kFrameBytes == CeltParams::kFrameBytes);
static_assert(DXAudioInput::kBufferBytes == pa::kRingBytes);

// Upper bound of the adaptive extra sleep: a device that stalls for many polls would
// otherwise grow it without limit.
constexpr float kMaxExtraSleepMs = 20.0f;

// Counts captured frames for the level meter, shared by every input (wraps at 256).
std::atomic<uint8_t> g_levelCounter{0};

const char* const kSource = "Audio/DirectSound";

// Copies the id under the state lock, so the caller converts it without holding the lock.
std::vector<uint8_t> ChosenCaptureId() {
  AudioState& state = AudioState::Get();
  MutexLocker locker(&state.lock);
  return state.inputDeviceId;
}

}  // namespace

// Example: with the stored extra at 2.0 and 1920 bytes available, the first sleep decays the extra
// to 1.996 and returns int(20 - 10 + 1.996) = 11. A second sleep at 2880 bytes grows it to about
// 2.196 and returns int(20 - 15) = 5. The base term is the milliseconds still missing, since one
// 3840-byte frame is 20 ms.
int CaptureWaitPacer::nextSleepMs(uint32_t available, bool firstForFrame) {
  float extra = 0.0f;
  if (firstForFrame) {
    extraSleep_ *= 0.998f;
    extra = extraSleep_;
  } else {
    extraSleep_ = std::min(extraSleep_ * 1.1f, kMaxExtraSleepMs);
  }
  const float ms = 20.0f - static_cast<float>(available) * 20.0f /
                               static_cast<float>(DXAudioInput::kFrameBytes) + extra;
  return static_cast<int>(ms);
}

DXAudioInput::DXAudioInput(std::shared_ptr<pa::IAudioPlatform> platform)
    : platform_(std::move(platform)) {
  // A device failure in Run clears this flag and nothing here sets it again, so later starts leave
  // the loop at once.
  running.store(true, std::memory_order_relaxed);
}

DXAudioInput::~DXAudioInput() {
  // Cleared before stopping so the loop condition also ends a capture in progress. The buffer is
  // closed only after the thread has stopped, since Run uses it without a lock.
  running.store(false, std::memory_order_relaxed);
  StopAndWaitForThread();
  if (captureBuffer_) {
    captureBuffer_->Close();
    captureBuffer_.reset();
  }
  g_Logger.LogAssert("DXAudioInput::~DXAudioInput\n");
}

void DXAudioInput::Run() {
  bool opened = false;
  bool failed = false;  // the last device call failed
  bool started = false;

  pa::DeviceId chosen{};
  // An id that does not convert, or a device that fails to open, leaves captureBuffer_ null and
  // falls through to the default device below.
  if (AudioBackends::ToDeviceId(ChosenCaptureId(), &chosen)) {
    g_Logger.LogAssert(
        "DXAudioInput::Create IDirectSoundCapture using the preferred capture device\n");
    captureBuffer_ = platform_->OpenCapture(&chosen);
    if (!captureBuffer_) {
      g_Logger.LogAssert(
          "DXAudioInput: fail create directsound capture use preferred capture device\n");
    }
  }
  g_Logger.LogAssert("Trace1\n");
  g_Logger.LogAssert("DXAudioInput: DirectSoundCaptureCreate8 use default device\n");
  if (!captureBuffer_) {
    captureBuffer_ = platform_->OpenCapture(nullptr);
    if (!captureBuffer_) {
      g_Logger.LogAssert("DXAudioInput: DirectSoundCaptureCreate use default device error\n");
    }
  }
  if (captureBuffer_) {
    g_Logger.LogAssert("DXAudioInput: CreateCaptureBuffer\n");
    opened = true;
  }
  g_Logger.LogAssert("Trace2\n");
  // The event carries 1 here, where the output's fallback event carries 0.
  if (!opened) {
    PostModuleEvent(EVENT_AV_AUDIO_DEVICE, 0, 1, 0, kSource, kLineDeviceEvent);
    g_Logger.LogAssert("DXAudioInput: Initialize error");
  }
  g_Logger.LogAssert("DXAudioInput: Initialized");

  if (!opened) {
    g_Logger.LogAssert(
        "Opening chosen DirectSound Input device failed. No microphone capture will be done.\n");
  } else if (!captureBuffer_->Start()) {
    g_Logger.LogAssert("DXAudioInput: Start failed");
    failed = true;
  } else {
    started = true;
  }

  if (started) {
    pa::ICaptureDevice* device = captureBuffer_.get();
    uint8_t frame[kFrameBytes];
    uint32_t readOffset = 0;
    CaptureWaitPacer pacer;
    // Each pass reads at most one frame. The stop and running checks are repeated after the wait,
    // because the wait can end on a stop request.
    while (running.load(std::memory_order_relaxed) && !IsStopRequested()) {
      SetRunningState(true);

      // Wait until a whole frame has been captured past the read offset.
      uint32_t available = 0;
      uint32_t readPos = 0;
      bool firstSleep = true;
      // Ends on a device error, a stop request (SleepMs returns false) or a whole frame being
      // available.
      for (;;) {
        uint32_t capturePos = 0;
        if (!device->GetCurrentPosition(&capturePos, &readPos)) {
          g_Logger.LogAssert("DXAudioInput: GetCurrentPosition");
          failed = true;
          break;
        }
        const int64_t diff = static_cast<int64_t>(readPos) - static_cast<int64_t>(readOffset);
        // The ring wraps: with readPos 1000 and readOffset 190000, diff is -189000 and available
        // is 3000.
        available = static_cast<uint32_t>(diff < 0 ? diff + kBufferBytes : diff);
        if (available >= kFrameBytes) break;
        const int ms = pacer.nextSleepMs(available, firstSleep);
        firstSleep = false;
        if (!SleepMs(ms)) break;  // stop requested
      }
      if (failed) {
        running.store(false, std::memory_order_relaxed);
        break;
      }
      // More than 96000 bytes (half a second) behind: the backlog is dropped by jumping readOffset
      // to the device's read position, and the pass starts again.
      if (available > kBufferBytes / 2) {
        g_Logger.LogAssert("DXAudioInput: Lost synchronization");
        readOffset = readPos;
        continue;
      }
      // Reached when the wait ended on a stop request with less than a frame; the loop condition
      // then ends the thread.
      if (available < kFrameBytes || !running.load(std::memory_order_relaxed) ||
          IsStopRequested()) {
        continue;
      }
      if (!device->Read(readOffset, kFrameBytes, frame)) {
        g_Logger.LogAssert("DXAudioInput: Lock from %ld (%d bytes)", static_cast<long>(readOffset),
                           static_cast<int>(kFrameBytes));
        failed = true;
        running.store(false, std::memory_order_relaxed);
        break;
      }
      // Advances one frame modulo the 192000-byte ring, which holds 50 frames.
      readOffset = (readOffset + kFrameBytes) % kBufferBytes;
      processFrame(frame);
    }
    device->Stop();
  }

  if (failed) g_Logger.LogAssert("Lost DirectSound input device.\n");
  if (captureBuffer_) {
    captureBuffer_->Close();
    captureBuffer_.reset();
  }
  CancelStopRequest();
  SetRunningState(false);
}

void DXAudioInput::processFrame(const uint8_t* frame) {
  AudioState& state = AudioState::Get();
  // pcm() must hold at least kFrameBytes bytes, because the memcpy below fills that many.
  std::span<int16_t> samples = pcm();
  const bool muted = state.micMute.load(std::memory_order_relaxed);
  if (muted) {
    std::fill(samples.begin(), samples.end(), int16_t{0});
  } else {
    std::memcpy(samples.data(), frame, kFrameBytes);
    const float gain = state.roomAllVolume.load(std::memory_order_relaxed);
    if (gain != 1.0f) {
      for (int16_t& sample : samples) {
        // A gain above 1.0 (a level above 255) is clamped to the 16-bit range.
        const float scaled = std::trunc(static_cast<float>(sample) * gain);
        sample = static_cast<int16_t>(std::clamp(
            scaled, static_cast<float>(std::numeric_limits<int16_t>::min()),
            static_cast<float>(std::numeric_limits<int16_t>::max())));
      }
    }
  }
  // The spectrum analyser of the local microphone is fed here once the display exists.

  if (g_levelCounter.fetch_add(1, std::memory_order_relaxed) % 10 == 0) {
    int64_t sum = 0;
    for (int16_t sample : samples) sum += std::abs(static_cast<int32_t>(sample));
    const int64_t values = static_cast<int64_t>(samples.size());
    // Mean magnitude times 5100 / 65535: a mean of 3277 gives 255, and louder frames give more
    // with nothing capping it. Muted frames are zero and read 0.
    const int64_t meter = sum * 255 * 20 / (values * 65535);
    level.store(static_cast<int16_t>(meter), std::memory_order_relaxed);
  }
  // Muted frames are metered but not encoded.
  if (!muted) encodeFrame();
}

// Each call opens a new control, which the caller's unique_ptr releases on return.
std::unique_ptr<pa::IMicrophoneControl> DXAudioInput::openMicrophone() {
  pa::DeviceId chosen{};
  if (AudioBackends::ToDeviceId(ChosenCaptureId(), &chosen)) {
    if (auto microphone = platform_->OpenMicrophone(&chosen)) return microphone;
  }
  return platform_->OpenMicrophone(nullptr);
}

bool DXAudioInput::setMicVolume(int value) {
  std::unique_ptr<pa::IMicrophoneControl> microphone = openMicrophone();
  // Values outside 0..kMicVolumeMax are clamped, not rejected. Returns false if no control opens
  // or SetVolume fails.
  return microphone && microphone->SetVolume(std::clamp(value, 0, pa::kMicVolumeMax));
}

int DXAudioInput::getMicVolume() {
  std::unique_ptr<pa::IMicrophoneControl> microphone = openMicrophone();
  int value = 0;
  // 0 doubles as the error value, so a failed read cannot be told apart from a zero volume.
  if (!microphone || !microphone->GetVolume(&value)) return 0;
  return std::clamp(value, 0, pa::kMicVolumeMax);
}

bool DXAudioInput::setMicEnabled(bool on) {
  std::unique_ptr<pa::IMicrophoneControl> microphone = openMicrophone();
  // Enabled maps to an unmuted control.
  return microphone && microphone->SetMute(!on);
}

bool DXAudioInput::getMicMuted(bool* muted) {
  std::unique_ptr<pa::IMicrophoneControl> microphone = openMicrophone();
  if (!microphone) return false;
  bool value = false;
  // Returns true whenever a control opens, even if GetMute fails; *muted is then left as it was.
  if (microphone->GetMute(&value) && muted != nullptr) *muted = value;
  return true;
}
