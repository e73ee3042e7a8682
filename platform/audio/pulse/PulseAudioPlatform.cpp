/*
 * Adapts a shared PulseAudio connection to the platform's device interfaces. The capture and
 * playback devices each open a stream with themselves as its handler; the stream's callbacks move
 * bytes between the server and an AudioRing under the device's mutex, while the caller's Read and
 * Write use the same ring under that mutex. Microphone and speaker objects hold only the
 * connection and a device name and query the server on every call. The platform turns a DeviceId
 * into a server name by hashing the listed names, then builds the object for it.
 */
#include "audio/pulse/PulseAudioPlatform.h"

#include "audio/AudioRing.h"
#include "audio/DeviceNames.h"

#include <CommonDll/AssertLogger.h>
#include <CommonDll/Mutex.h>
#include <CommonDll/ThreadAnnotations.h>

#include <algorithm>
#include <atomic>

namespace platform::audio {
namespace {

// Rescales value from 0..from onto 0..to, rounding to nearest: Scale(1, 3, 10) is (10 + 1) / 3 =
// 3; from must not be zero.
uint32_t Scale(uint64_t value, uint64_t from, uint64_t to) {
  return static_cast<uint32_t>((value * to + from / 2) / from);
}

class PulseCaptureDevice final : public ICaptureDevice, public IPulseStreamHandler {
 public:
  explicit PulseCaptureDevice(std::shared_ptr<IPulseConnection> connection)
      : connection_(std::move(connection)) {}
  ~PulseCaptureDevice() override { Close(); }

  bool Open(const std::string& device) {
    // Passes this as the stream's handler, so OnCaptured and OnStreamFailed are called on this
    // object.
    stream_ = connection_->OpenStream(Direction::kCapture, device, this);
    return stream_ != nullptr;
  }

  bool Start() override { return Usable() && stream_->SetRunning(true); }
  bool Stop() override { return Usable() && stream_->SetRunning(false); }

  // Both outputs get the same value, the ring offset just past the newest captured bytes.
  bool GetCurrentPosition(uint32_t* capturePos, uint32_t* readPos) override {
    if (!Usable()) return false;
    MutexLocker lock(&mutex_);
    if (capturePos != nullptr) *capturePos = position_;
    if (readPos != nullptr) *readPos = position_;
    return true;
  }

  bool Read(uint32_t offset, uint32_t bytes, uint8_t* dst) override {
    // Copies whatever the ring holds at offset; it neither consumes bytes nor moves the position.
    if (!Usable() || dst == nullptr || !AudioRing::Valid(offset, bytes)) return false;
    MutexLocker lock(&mutex_);
    ring_.CopyOut(offset, dst, bytes);
    return true;
  }

  // Also runs from the destructor; afterwards stream_ is null, so Usable is false and later calls
  // fail without touching a stream.
  void Close() override {
    if (stream_ != nullptr) stream_->Close();
    stream_.reset();
  }

  void OnCaptured(const uint8_t* data, size_t bytes) override {
    MutexLocker lock(&mutex_);
    // Blocks longer than the ring are written in ring-sized pieces, each wrapping at the end; a
    // null data pointer writes zeros of the given length instead.
    while (bytes > 0) {
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(bytes, kRingBytes));
      if (data != nullptr) {
        ring_.CopyIn(position_, data, n);
        data += n;
      } else {
        ring_.Clear(position_, n);
      }
      // Example: position kRingBytes - 2 plus 6 bytes gives 4.
      position_ = (position_ + n) % kRingBytes;
      bytes -= n;
    }
  }
  void OnPlaybackRequest(uint8_t*, size_t) override {}
  // Runs on the callback thread, so the flag is an atomic that Usable reads without the mutex;
  // nothing resets it.
  void OnStreamFailed() override {
    failed_.store(true, std::memory_order_release);
    g_Logger.LogAssert("PulseAudio: capture stream failed\n");
  }

 private:
  // The connection check makes a lost server fail the device even if its stream never reports it.
  bool Usable() const {
    return stream_ != nullptr && !failed_.load(std::memory_order_acquire) && connection_->Alive();
  }

  const std::shared_ptr<IPulseConnection> connection_;
  std::unique_ptr<IPulseStream> stream_;  // owner's thread only
  std::atomic<bool> failed_{false};
  Mutex mutex_;
  AudioRing ring_ GUARDED_BY(mutex_);
  // Offset where the next captured byte goes; wraps at kRingBytes.
  uint32_t position_ GUARDED_BY(mutex_) = 0;
};

class PulsePlaybackDevice final : public IPlaybackDevice, public IPulseStreamHandler {
 public:
  explicit PulsePlaybackDevice(std::shared_ptr<IPulseConnection> connection)
      : connection_(std::move(connection)) {}
  ~PulsePlaybackDevice() override { Close(); }

  bool Open(const std::string& device) {
    stream_ = connection_->OpenStream(Direction::kPlayback, device, this);
    return stream_ != nullptr;
  }

  bool Play() override { return Usable() && stream_->SetRunning(true); }
  bool Stop() override { return Usable() && stream_->SetRunning(false); }

  // The write cursor equals the play cursor, so any offset may be written, and bytes ahead of the
  // cursor play when it reaches them.
  bool GetCurrentPosition(uint32_t* playCursor, uint32_t* writeCursor) override {
    if (!Usable()) return false;
    MutexLocker lock(&mutex_);
    if (playCursor != nullptr) *playCursor = position_;
    if (writeCursor != nullptr) *writeCursor = position_;
    return true;
  }

  bool Write(uint32_t offset, const uint8_t* src, uint32_t bytes) override {
    if (!Usable() || src == nullptr || !AudioRing::Valid(offset, bytes)) return false;
    MutexLocker lock(&mutex_);
    ring_.CopyIn(offset, src, bytes);
    return true;
  }

  // Per-stream volume, separate from the sink volume that PulseSpeaker changes.
  bool SetVolume(int hundredthsDb) override {
    return Usable() && stream_->SetVolumeHundredthsDb(hundredthsDb);
  }
  bool GetVolume(int* hundredthsDb) override {
    return Usable() && stream_->GetVolumeHundredthsDb(hundredthsDb);
  }

  void Close() override {
    if (stream_ != nullptr) stream_->Close();
    stream_.reset();
  }

  void OnCaptured(const uint8_t*, size_t) override {}
  // Takes bytes at the play cursor and zeroes them behind it, so a region not rewritten before the
  // cursor comes around again plays as silence rather than old audio.
  void OnPlaybackRequest(uint8_t* dst, size_t bytes) override {
    MutexLocker lock(&mutex_);
    while (bytes > 0) {
      // Requests longer than the ring are served in ring-sized pieces.
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(bytes, kRingBytes));
      ring_.CopyOut(position_, dst, n);
      ring_.Clear(position_, n);
      position_ = (position_ + n) % kRingBytes;
      dst += n;
      bytes -= n;
    }
  }
  void OnStreamFailed() override {
    failed_.store(true, std::memory_order_release);
    g_Logger.LogAssert("PulseAudio: playback stream failed\n");
  }

 private:
  bool Usable() const {
    return stream_ != nullptr && !failed_.load(std::memory_order_acquire) && connection_->Alive();
  }

  const std::shared_ptr<IPulseConnection> connection_;
  std::unique_ptr<IPulseStream> stream_;
  std::atomic<bool> failed_{false};
  Mutex mutex_;
  AudioRing ring_ GUARDED_BY(mutex_);
  uint32_t position_ GUARDED_BY(mutex_) = 0;
};

class PulseMicrophone final : public IMicrophoneControl {
 public:
  PulseMicrophone(std::shared_ptr<IPulseConnection> connection, std::string source)
      : connection_(std::move(connection)), source_(std::move(source)) {}

  // Reads the current volume first to learn the source's channel count, then sets every channel to
  // the same scaled level; levels outside 0..kMicVolumeMax are clamped.
  bool SetVolume(int level) override {
    PulseVolume current;
    if (!connection_->GetVolume(Direction::kCapture, source_, &current)) return false;
    const uint32_t v = Scale(static_cast<uint32_t>(std::clamp(level, 0, kMicVolumeMax)),
                             kMicVolumeMax, kPulseVolumeNorm);
    std::fill(current.channels.begin(), current.channels.end(), v);
    return connection_->SetVolume(Direction::kCapture, source_, current.channels);
  }
  bool GetVolume(int* level) override {
    PulseVolume current;
    if (level == nullptr || !connection_->GetVolume(Direction::kCapture, source_, &current) ||
        current.channels.empty()) {
      return false;
    }
    // The loudest channel stands for the source; the result is capped at kMicVolumeMax.
    const uint32_t v = *std::max_element(current.channels.begin(), current.channels.end());
    *level = static_cast<int>(std::min<uint32_t>(Scale(v, kPulseVolumeNorm, kMicVolumeMax),
                                                 kMicVolumeMax));
    return true;
  }
  bool SetMute(bool muted) override {
    return connection_->SetMute(Direction::kCapture, source_, muted);
  }
  // The mute state comes from the same volume query.
  bool GetMute(bool* muted) override {
    PulseVolume current;
    if (muted == nullptr || !connection_->GetVolume(Direction::kCapture, source_, &current)) {
      return false;
    }
    *muted = current.muted;
    return true;
  }

 private:
  const std::shared_ptr<IPulseConnection> connection_;
  const std::string source_;
};

class PulseSpeaker final : public ISpeakerControl {
 public:
  PulseSpeaker(std::shared_ptr<IPulseConnection> connection, std::string sink)
      : connection_(std::move(connection)), sink_(std::move(sink)) {}

  // Channel 0 is the left side; on a sink with more channels the even ones follow the
  // left value and the odd ones the right.
  bool SetVolume(uint32_t left, uint32_t right) override {
    PulseVolume current;
    if (!connection_->GetVolume(Direction::kPlayback, sink_, &current)) return false;
    // Inputs above kSpeakerVolumeMax are capped before scaling.
    const uint32_t l = Scale(std::min(left, kSpeakerVolumeMax), kSpeakerVolumeMax, kPulseVolumeNorm);
    const uint32_t r =
        Scale(std::min(right, kSpeakerVolumeMax), kSpeakerVolumeMax, kPulseVolumeNorm);
    for (size_t i = 0; i < current.channels.size(); ++i) current.channels[i] = i % 2 == 0 ? l : r;
    return connection_->SetVolume(Direction::kPlayback, sink_, current.channels);
  }
  bool GetVolume(uint32_t* left, uint32_t* right) override {
    PulseVolume current;
    if (left == nullptr || right == nullptr ||
        !connection_->GetVolume(Direction::kPlayback, sink_, &current) ||
        current.channels.empty()) {
      return false;
    }
    // Converts back to 0..kSpeakerVolumeMax, capped for a server volume above its norm; a
    // one-channel sink reports its single channel as both left and right.
    auto toScale = [](uint32_t v) {
      return std::min(Scale(v, kPulseVolumeNorm, kSpeakerVolumeMax), kSpeakerVolumeMax);
    };
    *left = toScale(current.channels[0]);
    *right = toScale(current.channels.size() > 1 ? current.channels[1] : current.channels[0]);
    return true;
  }
  bool SetMute(bool muted) override {
    return connection_->SetMute(Direction::kPlayback, sink_, muted);
  }
  bool GetMute(bool* muted) override {
    PulseVolume current;
    if (muted == nullptr || !connection_->GetVolume(Direction::kPlayback, sink_, &current)) {
      return false;
    }
    *muted = current.muted;
    return true;
  }

 private:
  const std::shared_ptr<IPulseConnection> connection_;
  const std::string sink_;
};

}  // namespace

PulseAudioPlatform::PulseAudioPlatform(std::shared_ptr<IPulseConnection> connection)
    : connection_(std::move(connection)) {}

// A failed server listing gives an empty result. A device without a description shows its server
// name, and its id always comes from the server name, so a changed description keeps the id.
std::vector<DeviceInfo> PulseAudioPlatform::ListDevices(Direction direction) {
  std::vector<PulseDeviceInfo> found;
  std::vector<DeviceInfo> devices;
  if (!connection_->ListDevices(direction, &found)) return devices;
  for (const PulseDeviceInfo& d : found) {
    devices.push_back({SanitizeUtf8(d.description.empty() ? d.name : d.description),
                       DeviceIdFromName(d.name)});
  }
  return devices;
}

bool PulseAudioPlatform::DefaultDevice(Direction direction, DeviceId* id) {
  std::string name;
  if (id == nullptr || !connection_->DefaultDeviceName(direction, &name)) return false;
  *id = DeviceIdFromName(name);
  return true;
}

// A null id asks for the server's default; otherwise lists the devices again and returns the first
// whose hashed name equals id, so an id no longer listed gives false.
bool PulseAudioPlatform::ResolveName(Direction direction, const DeviceId* id, std::string* name) {
  if (id == nullptr) return connection_->DefaultDeviceName(direction, name);
  std::vector<PulseDeviceInfo> found;
  if (!connection_->ListDevices(direction, &found)) return false;
  for (const PulseDeviceInfo& d : found) {
    if (DeviceIdFromName(d.name) == *id) {
      *name = d.name;
      return true;
    }
  }
  return false;
}

// Each open lists devices on the server first and can block up to the connection's deadlines; null
// when the id is unknown or the stream does not open.
std::unique_ptr<ICaptureDevice> PulseAudioPlatform::OpenCapture(const DeviceId* id) {
  std::string name;
  if (!ResolveName(Direction::kCapture, id, &name)) return nullptr;
  auto device = std::make_unique<PulseCaptureDevice>(connection_);
  // On failure the device is destroyed; its destructor's Close finds no stream to close.
  if (!device->Open(name)) return nullptr;
  return device;
}

std::unique_ptr<IPlaybackDevice> PulseAudioPlatform::OpenPlayback(const DeviceId* id) {
  std::string name;
  if (!ResolveName(Direction::kPlayback, id, &name)) return nullptr;
  auto device = std::make_unique<PulsePlaybackDevice>(connection_);
  if (!device->Open(name)) return nullptr;
  return device;
}

std::unique_ptr<IMicrophoneControl> PulseAudioPlatform::OpenMicrophone(const DeviceId* id) {
  std::string name;
  if (!ResolveName(Direction::kCapture, id, &name)) return nullptr;
  // No stream is opened; the control only keeps the source name, and each later call asks the
  // server.
  return std::make_unique<PulseMicrophone>(connection_, name);
}

std::unique_ptr<ISpeakerControl> PulseAudioPlatform::OpenSpeaker(const DeviceId* id) {
  std::string name;
  if (!ResolveName(Direction::kPlayback, id, &name)) return nullptr;
  return std::make_unique<PulseSpeaker>(connection_, name);
}

// Copies the server, application name and deadlines into the connection options; a null connection
// means no server answered, and the registry then leaves this back end out.
std::unique_ptr<IAudioPlatform> CreatePulseAudioPlatform(const AudioPlatformOptions& options) {
  PulseConnectOptions connect;
  connect.server = options.pulseServer;
  connect.applicationName = options.applicationName;
  connect.connectTimeoutMs = options.connectTimeoutMs;
  connect.operationTimeoutMs = options.operationTimeoutMs;
  std::shared_ptr<IPulseConnection> connection = ConnectPulse(connect);
  if (connection == nullptr) return nullptr;
  return std::make_unique<PulseAudioPlatform>(std::move(connection));
}

}  // namespace platform::audio
