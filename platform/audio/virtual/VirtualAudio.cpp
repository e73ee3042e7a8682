/*
 * Provides audio devices with no hardware behind them. Capture devices render a test tone or a WAV
 * file into a ring buffer; the playback device drains its ring and can record what was played to a
 * WAV file. Time is simulated lazily: a PacedCursor turns the clock into a byte count that is due,
 * and CatchUp renders or consumes up to that count. CatchUp runs from every device method and from
 * a pacing thread that wakes every pacing period. One VirtualMixer is shared by all devices and by
 * the microphone and speaker controls, so a level set on a control applies to the next audio
 * processed. Settings come from environment variables, and a start event can be appended to a log
 * file.
 */
#include "audio/virtual/VirtualAudio.h"

#include "audio/DeviceNames.h"

#include <CommonDll/AssertLogger.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>

namespace platform::audio {
namespace {

constexpr uint32_t kFramesPerSecond = kSampleRate;
constexpr uint32_t kMarkFrames = 480;  // 10 ms of silence opens every second with marks
constexpr uint32_t kScratchBytes = kBlockBytes;
// Capacity reserved up front for both the pending and the writing recording buffers.
constexpr size_t kPendingReserve = 2 * kRingBytes;

// Copies through memcpy, so a sample at any byte position can be read.
int16_t LoadSample(const uint8_t* p) {
  int16_t v;
  std::memcpy(&v, p, 2);  // the layer runs on little-endian hosts only
  return v;
}

void StoreSample(uint8_t* p, int16_t v) { std::memcpy(p, &v, 2); }

// Scales interleaved stereo samples by per-side gains; gains of exactly 1 leave them as is.
void ApplyGains(uint8_t* data, uint32_t bytes, double left, double right) {
  if (left == 1.0 && right == 1.0) return;
  // Each product is truncated toward zero: 1001 at gain 0.5 becomes 500 and -1001 becomes -500. A
  // trailing partial frame is left as is.
  for (uint32_t i = 0; i + kBytesPerFrame <= bytes; i += kBytesPerFrame) {
    StoreSample(data + i, static_cast<int16_t>(std::trunc(LoadSample(data + i) * left)));
    StoreSample(data + i + 2, static_cast<int16_t>(std::trunc(LoadSample(data + i + 2) * right)));
  }
}

// Renders the same sine into both channels as a function of the absolute frame index alone, so any
// chunking of the render calls gives the same samples.
class ToneSource final : public ISampleSource {
 public:
  // The peak is clamped to the int16 range, so the sine never overflows a sample.
  explicit ToneSource(const ToneSignal& tone)
      : tone_(tone), peak_(std::clamp(tone.peak, 0, 32767)) {}

  void Render(uint64_t first, uint32_t frames, uint8_t* dst) override {
    for (uint32_t i = 0; i < frames; ++i) {
      const uint64_t n = first + i;
      int16_t v = 0;
      // With marks on, frames 0 to 479 of each second are silent: frame 48000 is silence and frame
      // 48480 is tone.
      if (!(tone_.timingMarks && n % kFramesPerSecond < kMarkFrames)) {
        // The phase restarts every 1000 s so it stays exact however long the device
        // runs (a whole number of cycles fits in that span for frequencies in mHz).
        const double t = static_cast<double>(n % (kFramesPerSecond * 1000ull)) / kSampleRate;
        v = static_cast<int16_t>(std::lround(peak_ * std::sin(2.0 * std::numbers::pi *
                                                              tone_.frequencyHz * t)));
      }
      StoreSample(dst + i * kBytesPerFrame, v);
      StoreSample(dst + i * kBytesPerFrame + 2, v);
    }
  }

 private:
  const ToneSignal tone_;
  const int peak_;
};

// Plays stereo frames from memory by absolute frame index. Past the end it wraps when looping and
// writes silence otherwise; an empty file gives only silence.
class WavSource final : public ISampleSource {
 public:
  WavSource(std::vector<uint8_t> stereo, bool loop) : samples_(std::move(stereo)), loop_(loop) {}

  void Render(uint64_t first, uint32_t frames, uint8_t* dst) override {
    const uint64_t total = samples_.size() / kBytesPerFrame;
    uint32_t done = 0;
    while (done < frames) {
      const uint64_t n = first + done;
      if (total == 0 || (!loop_ && n >= total)) {
        std::memset(dst + done * kBytesPerFrame, 0, (frames - done) * kBytesPerFrame);
        return;
      }
      const uint64_t at = n % total;
      // Each copy stops at the end of the data or of the request: with 1000 frames, first 990 and
      // 20 wanted while looping, 10 frames come from 990 and the next 10 from 0.
      const uint32_t run = static_cast<uint32_t>(std::min<uint64_t>(frames - done, total - at));
      std::memcpy(dst + done * kBytesPerFrame, samples_.data() + at * kBytesPerFrame,
                  run * kBytesPerFrame);
      done += run;
    }
  }

 private:
  const std::vector<uint8_t> samples_;
  const bool loop_;
};

// Microphone control backed by the shared mixer; setters report success, and the mixer clamps the
// level.
class VirtualMicrophone final : public IMicrophoneControl {
 public:
  explicit VirtualMicrophone(std::shared_ptr<VirtualMixer> mixer) : mixer_(std::move(mixer)) {}
  bool SetVolume(int level) override {
    mixer_->SetMic(level);
    return true;
  }
  bool GetVolume(int* level) override {
    if (level == nullptr) return false;
    *level = mixer_->Get().micLevel;
    return true;
  }
  bool SetMute(bool muted) override {
    mixer_->SetMicMute(muted);
    return true;
  }
  bool GetMute(bool* muted) override {
    if (muted == nullptr) return false;
    *muted = mixer_->Get().micMuted;
    return true;
  }

 private:
  const std::shared_ptr<VirtualMixer> mixer_;
};

// Speaker control backed by the shared mixer, with one level per side.
class VirtualSpeaker final : public ISpeakerControl {
 public:
  explicit VirtualSpeaker(std::shared_ptr<VirtualMixer> mixer) : mixer_(std::move(mixer)) {}
  bool SetVolume(uint32_t left, uint32_t right) override {
    mixer_->SetSpeaker(left, right);
    return true;
  }
  bool GetVolume(uint32_t* left, uint32_t* right) override {
    if (left == nullptr || right == nullptr) return false;
    const VirtualMixer::Gains g = mixer_->Get();
    *left = g.speakerLeft;
    *right = g.speakerRight;
    return true;
  }
  bool SetMute(bool muted) override {
    mixer_->SetSpeakerMute(muted);
    return true;
  }
  bool GetMute(bool* muted) override {
    if (muted == nullptr) return false;
    *muted = mixer_->Get().speakerMuted;
    return true;
  }

 private:
  const std::shared_ptr<VirtualMixer> mixer_;
};

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : fallback;
}

// A decimal number (a whole one when integral) within [lo, hi]; false for anything else.
bool ParseNumber(const char* text, double lo, double hi, bool integral, double* out) {
  if (text == nullptr || *text == '\0') return false;
  errno = 0;
  char* end = nullptr;
  // Integral mode uses strtoll, so "1.5" stops at the dot and is rejected by the end check; errno
  // catches out-of-range input.
  const double v = integral ? static_cast<double>(std::strtoll(text, &end, 10))
                            : std::strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !std::isfinite(v) || v < lo || v > hi) {
    return false;
  }
  *out = v;
  return true;
}

// Reads a numeric variable into *out; a set but unusable value is logged and ignored.
void NumberFromEnv(const char* name, double lo, double hi, bool integral, double* out) {
  const char* value = std::getenv(name);
  if (value == nullptr) return;
  // On failure *out keeps its previous value, which is the caller's default.
  if (!ParseNumber(value, lo, hi, integral, out)) {
    g_Logger.LogAssert("VirtualAudio: ignoring %s='%s' (not a number in %g..%g)\n", name, value,
                       lo, hi);
  }
}

// Appends one "<what> <ms>" line to the event log; failures are logged and change nothing.
void AppendEvent(const std::string& path, const char* what, int64_t ms) {
  if (path.empty()) return;
  // O_APPEND puts each line at the end of the file, O_NOFOLLOW refuses a symbolic link as the last
  // path element, and a new file gets mode 0600.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                        0600);
  if (fd < 0) {
    g_Logger.LogAssert("VirtualAudio: cannot open event log %s: %s\n", path.c_str(),
                       std::strerror(errno));
    return;
  }
  char line[64];
  const int n = std::snprintf(line, sizeof line, "%s %lld\n", what, static_cast<long long>(ms));
  if (n <= 0 || ::write(fd, line, static_cast<size_t>(n)) != n) {
    g_Logger.LogAssert("VirtualAudio: cannot write event log %s\n", path.c_str());
  }
  ::close(fd);
}

}  // namespace

// Unset variables keep the defaults of VirtualAudioConfig.
VirtualAudioConfig VirtualAudioConfig::FromEnvironment() {
  VirtualAudioConfig config;
  config.captureWavPath = EnvOr("AV_AUDIO_CAPTURE_WAV", "");
  config.playbackWavPath = EnvOr("AV_AUDIO_PLAYBACK_WAV", "");
  // Looping is on unless the variable is exactly "0".
  config.loopCaptureWav = EnvOr("AV_AUDIO_CAPTURE_LOOP", "1") != "0";
  config.eventLogPath = EnvOr("AV_AUDIO_EVENT_LOG", "");
  // Frequencies run from 1 Hz to the Nyquist limit kSampleRate / 2, fractions allowed; 30000 Hz
  // would be refused and logged.
  NumberFromEnv("AV_AUDIO_TONE_HZ", 1.0, kSampleRate / 2.0, false, &config.tone.frequencyHz);
  // Parsed through a double because NumberFromEnv works on doubles; integral mode makes the cast
  // back exact.
  double peak = config.tone.peak;
  NumberFromEnv("AV_AUDIO_TONE_PEAK", 0, 32767, true, &peak);
  config.tone.peak = static_cast<int>(peak);
  // Only the exact strings "1" and "0" are accepted; anything else keeps the default and is
  // logged.
  if (const char* marks = std::getenv("AV_AUDIO_TONE_MARKS")) {
    if (std::strcmp(marks, "1") == 0 || std::strcmp(marks, "0") == 0) {
      config.tone.timingMarks = marks[0] == '1';
    } else {
      g_Logger.LogAssert("VirtualAudio: ignoring AV_AUDIO_TONE_MARKS='%s' (not 0 or 1)\n",
                         marks);
    }
  }
  return config;
}

// Returns true only on the very first start; a start while running returns false and changes
// nothing. The origin is back-dated by the bytes already done: if kBytesPerMs is 192 and 1920
// bytes were done, originMs lies 10 ms before now.
bool PacedCursor::Start(int64_t nowMs, uint64_t doneBytes) {
  if (running_) return false;
  running_ = true;
  startMs_ = nowMs;
  baseBytes_ = doneBytes;
  const bool first = !started_;
  if (first) {
    started_ = true;
    originMs_ = nowMs - static_cast<int64_t>(doneBytes / kBytesPerMs);
  }
  return first;
}

// Bytes that should be done by nowMs: the base at start plus elapsed milliseconds times
// kBytesPerMs. A clock reading before the start counts as zero elapsed.
uint64_t PacedCursor::Due(int64_t nowMs) const {
  return baseBytes_ + static_cast<uint64_t>(std::max<int64_t>(0, nowMs - startMs_)) * kBytesPerMs;
}

VirtualMixer::Gains VirtualMixer::Get() const {
  MutexLocker lock(&mutex_);
  return gains_;
}

void VirtualMixer::SetMic(int level) {
  MutexLocker lock(&mutex_);
  gains_.micLevel = std::clamp(level, 0, kMicVolumeMax);
}

void VirtualMixer::SetMicMute(bool muted) {
  MutexLocker lock(&mutex_);
  gains_.micMuted = muted;
}

void VirtualMixer::SetSpeaker(uint32_t left, uint32_t right) {
  MutexLocker lock(&mutex_);
  gains_.speakerLeft = std::min(left, kSpeakerVolumeMax);
  gains_.speakerRight = std::min(right, kSpeakerVolumeMax);
}

void VirtualMixer::SetSpeakerMute(bool muted) {
  MutexLocker lock(&mutex_);
  gains_.speakerMuted = muted;
}

std::unique_ptr<ISampleSource> MakeToneSource(const ToneSignal& tone) {
  return std::make_unique<ToneSource>(tone);
}

// Accepts only 48000 Hz mono or stereo data; error receives the reason when given.
std::unique_ptr<ISampleSource> MakeWavSource(const std::string& path, bool loop,
                                             std::string* error) {
  WavData wav;
  if (!ReadWavFile(path, &wav, error)) return nullptr;
  if (wav.format.sampleRate != kSampleRate || wav.format.channels > 2) {
    if (error != nullptr) *error = "not 48000 Hz mono or stereo";
    return nullptr;
  }
  // Mono input is duplicated into both channels: the 2-byte sample at byte i goes to stereo bytes
  // 2i and 2i+2.
  if (wav.format.channels == 1) {
    std::vector<uint8_t> stereo(wav.samples.size() * 2);
    for (size_t i = 0; i + 2 <= wav.samples.size(); i += 2) {
      std::memcpy(stereo.data() + i * 2, wav.samples.data() + i, 2);
      std::memcpy(stereo.data() + i * 2 + 2, wav.samples.data() + i, 2);
    }
    wav.samples = std::move(stereo);
  }
  return std::make_unique<WavSource>(std::move(wav.samples), loop);
}

// ---------------------------------------------------------------------------------------
// Capture

VirtualCaptureDevice::VirtualCaptureDevice(IClock& clock, std::unique_ptr<ISampleSource> source,
                                           std::shared_ptr<VirtualMixer> mixer,
                                           int pacingPeriodMs, std::string eventLogPath)
    : clock_(clock),
      periodMs_(std::max(1, pacingPeriodMs)),
      eventLogPath_(std::move(eventLogPath)),
      mixer_(std::move(mixer)),
      source_(std::move(source)),
      scratch_(kScratchBytes) {
  pacer_ = std::thread([this] { PacingLoop(); });
}

VirtualCaptureDevice::~VirtualCaptureDevice() { Close(); }

// Caller holds mutex_. Renders from the source everything due since the last call, in chunks
// bounded by the scratch buffer and by the ring's end, so no chunk wraps.
void VirtualCaptureDevice::CatchUp() {
  if (!cursor_.running()) return;
  const uint64_t due = cursor_.Due(clock_.NowMs());
  if (due <= producedBytes_) return;
  // More than a ring behind: what would be overwritten anyway is not rendered.
  if (due - producedBytes_ > kRingBytes) producedBytes_ = due - kRingBytes;
  const VirtualMixer::Gains gains = mixer_->Get();
  // One gain for both sides, read once per catch-up: micLevel as a fraction of kMicVolumeMax, or
  // zero when muted.
  const double gain = gains.micMuted ? 0.0 : gains.micLevel / static_cast<double>(kMicVolumeMax);
  while (producedBytes_ < due) {
    const uint32_t offset = static_cast<uint32_t>(producedBytes_ % kRingBytes);
    const uint32_t bytes = static_cast<uint32_t>(
        std::min<uint64_t>({due - producedBytes_, kScratchBytes, kRingBytes - offset}));
    source_->Render(producedBytes_ / kBytesPerFrame, bytes / kBytesPerFrame, scratch_.data());
    ApplyGains(scratch_.data(), bytes, gain, gain);
    ring_.CopyIn(offset, scratch_.data(), bytes);
    producedBytes_ += bytes;
  }
}

// Close interrupts the sleeper and joins this thread, so the loop has to end when SleepFor returns
// false.
void VirtualCaptureDevice::PacingLoop() {
  while (clock_.SleepFor(periodMs_, sleeper_)) {
    MutexLocker lock(&mutex_);
    CatchUp();
  }
}

// Only the first start ever logs an event; a repeated start or a restart returns true silently.
// The log is written after the mutex is released.
bool VirtualCaptureDevice::Start() {
  int64_t originMs = 0;
  {
    MutexLocker lock(&mutex_);
    if (closed_) return false;
    if (!cursor_.Start(clock_.NowMs(), producedBytes_)) return true;
    originMs = cursor_.originMs();
  }
  AppendEvent(eventLogPath_, "capture-start", originMs);
  return true;
}

// Catches up first so audio due before the stop is still rendered.
bool VirtualCaptureDevice::Stop() {
  MutexLocker lock(&mutex_);
  if (closed_) return false;
  CatchUp();
  cursor_.Stop();
  return true;
}

// Capture and read positions are both the current write offset in the ring.
bool VirtualCaptureDevice::GetCurrentPosition(uint32_t* capturePos, uint32_t* readPos) {
  MutexLocker lock(&mutex_);
  if (closed_) return false;
  CatchUp();
  const uint32_t pos = static_cast<uint32_t>(producedBytes_ % kRingBytes);
  if (capturePos != nullptr) *capturePos = pos;
  if (readPos != nullptr) *readPos = pos;
  return true;
}

// Catches up first so the copy sees everything due up to now.
bool VirtualCaptureDevice::Read(uint32_t offset, uint32_t bytes, uint8_t* dst) {
  MutexLocker lock(&mutex_);
  if (closed_ || dst == nullptr || !AudioRing::Valid(offset, bytes)) return false;
  CatchUp();
  ring_.CopyOut(offset, dst, bytes);
  return true;
}

// closed_ is set under the mutex so later calls fail. The join happens outside the mutex because
// the pacing thread needs it to finish its step.
void VirtualCaptureDevice::Close() {
  {
    MutexLocker lock(&mutex_);
    if (closed_) return;
    closed_ = true;
    cursor_.Stop();
  }
  sleeper_.Interrupt();
  if (pacer_.joinable()) pacer_.join();
}

// ---------------------------------------------------------------------------------------
// Playback

VirtualPlaybackDevice::VirtualPlaybackDevice(IClock& clock, const std::string& recordPath,
                                             std::shared_ptr<VirtualMixer> mixer,
                                             int pacingPeriodMs, std::string eventLogPath)
    : clock_(clock),
      periodMs_(std::max(1, pacingPeriodMs)),
      eventLogPath_(std::move(eventLogPath)),
      mixer_(std::move(mixer)) {
  if (!recordPath.empty()) {
    WavFormat format;
    std::string error;
    // A failed open leaves recording off and marks the device not opened, which makes OpenPlayback
    // return null.
    if (writer_.Open(recordPath, format, false, &error)) {
      MutexLocker lock(&mutex_);
      recording_ = true;
      pending_.reserve(kPendingReserve);
      writing_.reserve(kPendingReserve);
    } else {
      g_Logger.LogAssert("VirtualAudio: cannot record to %s: %s\n", recordPath.c_str(),
                         error.c_str());
      opened_ = false;
    }
  }
  pacer_ = std::thread([this] { PacingLoop(); });
}

VirtualPlaybackDevice::~VirtualPlaybackDevice() { Close(); }

// Caller holds mutex_. It consumes everything due and, unlike capture, never skips ahead. When
// recording, each consumed span is copied into pending_ with the current gains applied before its
// ring bytes are cleared.
void VirtualPlaybackDevice::CatchUp() {
  if (!cursor_.running()) return;
  const uint64_t due = cursor_.Due(clock_.NowMs());
  if (due <= playedBytes_) return;
  const VirtualMixer::Gains gains = mixer_->Get();
  // Hundredths of a dB to amplitude: -600 gives 10^(-0.3), about 0.501.
  const double volume = volume_ <= kVolumeSilent ? 0.0 : std::pow(10.0, volume_ / 2000.0);
  const double left =
      gains.speakerMuted ? 0.0 : volume * gains.speakerLeft / static_cast<double>(kSpeakerVolumeMax);
  const double right = gains.speakerMuted
                           ? 0.0
                           : volume * gains.speakerRight / static_cast<double>(kSpeakerVolumeMax);
  while (playedBytes_ < due) {
    const uint32_t offset = static_cast<uint32_t>(playedBytes_ % kRingBytes);
    const uint32_t bytes = static_cast<uint32_t>(
        std::min<uint64_t>({due - playedBytes_, kScratchBytes, kRingBytes - offset}));
    if (recording_) {
      const size_t at = pending_.size();
      pending_.resize(at + bytes);
      ring_.CopyOut(offset, pending_.data() + at, bytes);
      ApplyGains(pending_.data() + at, bytes, left, right);
    }
    ring_.Clear(offset, bytes);
    playedBytes_ += bytes;
  }
}

// flushMutex_ lets only one flush use writing_ at a time, whether from the pacing thread or Close.
// pending_ is swapped out under mutex_, and the file is written after mutex_ is released, so
// device calls do not wait on disk I/O.
void VirtualPlaybackDevice::Flush() {
  std::lock_guard<std::mutex> flushLock(flushMutex_);
  {
    MutexLocker lock(&mutex_);
    CatchUp();
    if (!recording_ || pending_.empty()) return;
    writing_.swap(pending_);
  }
  if (!writer_.Append(writing_.data(), writing_.size())) {
    g_Logger.LogAssert("VirtualAudio: recording write failed\n");
  }
  // clear keeps the capacity, so after the next swap pending_ still has its reserve.
  writing_.clear();
}

void VirtualPlaybackDevice::PacingLoop() {
  while (clock_.SleepFor(periodMs_, sleeper_)) Flush();
}

bool VirtualPlaybackDevice::Play() {
  int64_t originMs = 0;
  {
    MutexLocker lock(&mutex_);
    if (closed_) return false;
    if (!cursor_.Start(clock_.NowMs(), playedBytes_)) return true;
    originMs = cursor_.originMs();
  }
  AppendEvent(eventLogPath_, "playback-start", originMs);
  return true;
}

bool VirtualPlaybackDevice::Stop() {
  MutexLocker lock(&mutex_);
  if (closed_) return false;
  CatchUp();
  cursor_.Stop();
  return true;
}

bool VirtualPlaybackDevice::GetCurrentPosition(uint32_t* playCursor, uint32_t* writeCursor) {
  MutexLocker lock(&mutex_);
  if (closed_) return false;
  CatchUp();
  const uint32_t pos = static_cast<uint32_t>(playedBytes_ % kRingBytes);
  if (playCursor != nullptr) *playCursor = pos;
  if (writeCursor != nullptr) *writeCursor = pos;
  return true;
}

bool VirtualPlaybackDevice::Write(uint32_t offset, const uint8_t* src, uint32_t bytes) {
  MutexLocker lock(&mutex_);
  if (closed_ || src == nullptr || !AudioRing::Valid(offset, bytes)) return false;
  // What is due is played before the ring changes, so a write never alters the past.
  CatchUp();
  ring_.CopyIn(offset, src, bytes);
  return true;
}

// Catches up first so audio due before the change is recorded at the old volume.
bool VirtualPlaybackDevice::SetVolume(int hundredthsDb) {
  MutexLocker lock(&mutex_);
  if (closed_) return false;
  CatchUp();
  volume_ = std::clamp(hundredthsDb, kVolumeSilent, kVolumeFull);
  return true;
}

bool VirtualPlaybackDevice::GetVolume(int* hundredthsDb) {
  MutexLocker lock(&mutex_);
  if (closed_ || hundredthsDb == nullptr) return false;
  *hundredthsDb = volume_;
  return true;
}

// closed_ is set only after the final Flush, so that flush can still catch up and record audio due
// until now; the WAV file is finalised last.
void VirtualPlaybackDevice::Close() {
  {
    MutexLocker lock(&mutex_);
    if (closed_) return;
  }
  // The pacing thread is stopped before the last Flush, so no flush runs after it.
  sleeper_.Interrupt();
  if (pacer_.joinable()) pacer_.join();
  Flush();
  {
    MutexLocker lock(&mutex_);
    closed_ = true;
    cursor_.Stop();
  }
  if (writer_.IsOpen() && !writer_.Close()) {
    g_Logger.LogAssert("VirtualAudio: recording could not be finalised\n");
  }
}

// ---------------------------------------------------------------------------------------
// Platform

VirtualAudioPlatform::VirtualAudioPlatform(VirtualAudioConfig config)
    : config_(std::move(config)), mixer_(std::make_shared<VirtualMixer>()) {}

DeviceId VirtualAudioPlatform::ToneCaptureId() { return DeviceIdFromName("virtual:tone"); }
DeviceId VirtualAudioPlatform::WavCaptureId() { return DeviceIdFromName("virtual:wav"); }
DeviceId VirtualAudioPlatform::RecorderPlaybackId() {
  return DeviceIdFromName("virtual:recorder");
}

IClock& VirtualAudioPlatform::clock() const {
  // A clock in the config replaces the process clock.
  return config_.clock != nullptr ? *config_.clock : Clock::Get();
}

// The WAV microphone is listed only when a capture file is configured, and it comes first, so it
// becomes the default. Each direction lists at least one device, which DefaultDevice's front()
// relies on.
std::vector<DeviceInfo> VirtualAudioPlatform::ListDevices(Direction direction) {
  std::vector<DeviceInfo> devices;
  if (direction == Direction::kCapture) {
    if (!config_.captureWavPath.empty()) {
      devices.push_back({"Virtual microphone (WAV file)", WavCaptureId()});
    }
    devices.push_back({"Virtual microphone (test tone)", ToneCaptureId()});
  } else {
    devices.push_back({"Virtual speakers (WAV recorder)", RecorderPlaybackId()});
  }
  return devices;
}

bool VirtualAudioPlatform::DefaultDevice(Direction direction, DeviceId* id) {
  if (id == nullptr) return false;
  *id = ListDevices(direction).front().id;
  return true;
}

bool VirtualAudioPlatform::Owns(Direction direction, const DeviceId& id) {
  for (const DeviceInfo& device : ListDevices(direction)) {
    if (device.id == id) return true;
  }
  return false;
}

// A null id picks the default, and an id not listed for capture is refused. A WAV file that cannot
// be read or is not 48000 Hz mono or stereo gives null and a log line.
std::unique_ptr<ICaptureDevice> VirtualAudioPlatform::OpenCapture(const DeviceId* id) {
  DeviceId chosen;
  if (id != nullptr) {
    chosen = *id;
  } else {
    DefaultDevice(Direction::kCapture, &chosen);
  }
  if (!Owns(Direction::kCapture, chosen)) return nullptr;
  std::unique_ptr<ISampleSource> source;
  if (chosen == WavCaptureId()) {
    std::string error;
    source = MakeWavSource(config_.captureWavPath, config_.loopCaptureWav, &error);
    if (source == nullptr) {
      g_Logger.LogAssert("VirtualAudio: cannot play %s: %s\n", config_.captureWavPath.c_str(),
                         error.c_str());
      return nullptr;
    }
  } else {
    source = MakeToneSource(config_.tone);
  }
  return std::make_unique<VirtualCaptureDevice>(clock(), std::move(source), mixer_,
                                                config_.pacingPeriodMs, config_.eventLogPath);
}

// A null id is accepted; there is only one playback device.
std::unique_ptr<IPlaybackDevice> VirtualAudioPlatform::OpenPlayback(const DeviceId* id) {
  if (id != nullptr && !Owns(Direction::kPlayback, *id)) return nullptr;
  auto device = std::make_unique<VirtualPlaybackDevice>(
      clock(), config_.playbackWavPath, mixer_, config_.pacingPeriodMs, config_.eventLogPath);
  if (!device->Opened()) return nullptr;
  return device;
}

// Controls are not bound to one device: each one drives the shared mixer.
std::unique_ptr<IMicrophoneControl> VirtualAudioPlatform::OpenMicrophone(const DeviceId* id) {
  if (id != nullptr && !Owns(Direction::kCapture, *id)) return nullptr;
  return std::make_unique<VirtualMicrophone>(mixer_);
}

std::unique_ptr<ISpeakerControl> VirtualAudioPlatform::OpenSpeaker(const DeviceId* id) {
  if (id != nullptr && !Owns(Direction::kPlayback, *id)) return nullptr;
  return std::make_unique<VirtualSpeaker>(mixer_);
}

}  // namespace platform::audio
