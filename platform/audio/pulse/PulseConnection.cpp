/*
 * Wraps the PulseAudio client library behind IPulseConnection and IPulseStream. A PulseConnection
 * owns one threaded main loop and one context. Each request takes the main-loop lock and issues an
 * asynchronous call whose callback fills a result struct on the caller's stack. It then blocks in
 * RunLocked, which polls with the lock released until the operation ends, the server is lost or
 * the deadline passes. PulseStream holds a shared_ptr to its connection, so the loop and context
 * outlive every stream, and it uses the same lock and wait helpers. Stream callbacks arrive on the
 * loop thread and forward audio and failures to the handler.
 */
#include "audio/pulse/PulseConnection.h"

#include <CommonDll/AssertLogger.h>
#include <CommonDll/Clock.h>

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>

namespace platform::audio {
namespace {

// Polling step of WaitLocked: the lock is dropped for 1 ms between checks, which bounds how late a
// finished operation is noticed.
constexpr int kPollMs = 1;

// Every stream uses the same format: signed 16-bit little-endian samples at kSampleRate with
// kChannels channels.
pa_sample_spec StreamSpec() {
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_S16LE;
  spec.rate = kSampleRate;
  spec.channels = kChannels;
  return spec;
}

// Filled by the success callbacks of volume, mute and cork requests; it stays false if the
// callback never runs, so a cancelled or lost request reads as failure.
struct SuccessResult {
  bool success = false;
};

void OnSuccess(pa_context*, int success, void* userdata) {
  static_cast<SuccessResult*>(userdata)->success = success != 0;
}

class PulseConnection;

// One record or playback stream: created corked by Connect, resumed or paused by SetRunning, and
// torn down by Close, which the destructor also calls.
class PulseStream final : public IPulseStream {
 public:
  PulseStream(std::shared_ptr<PulseConnection> connection, Direction direction,
              IPulseStreamHandler* handler)
      : connection_(std::move(connection)), direction_(direction), handler_(handler) {}
  ~PulseStream() override { Close(); }

  bool Connect(const std::string& device);
  bool SetRunning(bool running) override;
  bool SetVolumeHundredthsDb(int hundredthsDb) override;
  bool GetVolumeHundredthsDb(int* hundredthsDb) override;
  void Close() override;

 private:
  static void OnState(pa_stream* stream, void* userdata);
  static void OnRead(pa_stream* stream, size_t bytes, void* userdata);
  static void OnWrite(pa_stream* stream, size_t bytes, void* userdata);
  // Main-loop lock held.
  void Fill(size_t bytes);

  const std::shared_ptr<PulseConnection> connection_;
  const Direction direction_;
  // Not owned; it must stay valid until Close has returned.
  IPulseStreamHandler* const handler_;
  // The members below are guarded by the main-loop lock.
  pa_stream* stream_ = nullptr;
  // Set by SetRunning; OnWrite fills only while it is true, so requests arriving while paused are
  // left for SetRunning to answer.
  bool running_ = false;
  // Makes OnStreamFailed fire at most once per stream, even though both the failed and the
  // terminated state are reported.
  bool failedReported_ = false;
};

// enable_shared_from_this lets OpenStream hand each stream a shared_ptr; this works only because
// ConnectPulse creates the object with make_shared.
class PulseConnection final : public IPulseConnection,
                              public std::enable_shared_from_this<PulseConnection> {
 public:
  explicit PulseConnection(const PulseConnectOptions& options) : options_(options) {}
  ~PulseConnection() override;

  bool Connect();

  bool Alive() const override { return alive_.load(std::memory_order_acquire); }
  bool ListDevices(Direction direction, std::vector<PulseDeviceInfo>* devices) override;
  bool DefaultDeviceName(Direction direction, std::string* name) override;
  bool GetVolume(Direction direction, const std::string& device, PulseVolume* volume) override;
  bool SetVolume(Direction direction, const std::string& device,
                 const std::vector<uint32_t>& channels) override;
  bool SetMute(Direction direction, const std::string& device, bool muted) override;
  std::unique_ptr<IPulseStream> OpenStream(Direction direction, const std::string& device,
                                           IPulseStreamHandler* handler) override;

  // For streams.
  pa_context* context() const { return context_; }
  void Lock() { pa_threaded_mainloop_lock(loop_); }
  void Unlock() { pa_threaded_mainloop_unlock(loop_); }
  // Main-loop lock held: waits (releasing the lock while sleeping) until done() holds, the
  // server is gone, or the deadline passes.
  bool WaitLocked(const std::function<bool()>& done, int timeoutMs);
  // Main-loop lock held: waits for the operation (which may be null: a failed request)
  // and releases it; a late operation is cancelled, so its callback never runs.
  bool RunLocked(pa_operation* operation);
  int operationTimeoutMs() const { return options_.operationTimeoutMs; }

 private:
  static void OnContextState(pa_context* context, void* userdata);

  const PulseConnectOptions options_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  // True once the loop thread runs; the destructor stops the loop only then.
  bool started_ = false;
  // Atomic because Alive() is read without the lock from any thread while OnContextState clears it
  // on the loop thread.
  std::atomic<bool> alive_{false};
};

// ---------------------------------------------------------------------------------------

PulseConnection::~PulseConnection() {
  // Stopping the loop first ends its thread, so no callback runs while the context is torn down
  // below.
  if (started_) pa_threaded_mainloop_stop(loop_);
  if (context_ != nullptr) {
    // Detached before disconnecting so the resulting terminated state is not logged as a lost
    // server.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
}

// Runs on the loop thread. It clears alive_ when the context fails or terminates, after which
// every operation fails at once and RunLocked stops waiting.
void PulseConnection::OnContextState(pa_context* context, void* userdata) {
  auto* self = static_cast<PulseConnection*>(userdata);
  const pa_context_state_t state = pa_context_get_state(context);
  if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
    // exchange returns the previous value, so the loss is logged only on the first transition away
    // from alive.
    if (self->alive_.exchange(false)) {
      g_Logger.LogAssert("PulseAudio: lost the server: %s\n",
                         pa_strerror(pa_context_errno(context)));
    }
  }
}

// Any early return leaves the partly built loop and context to the destructor, which frees only
// what was created.
bool PulseConnection::Connect() {
  loop_ = pa_threaded_mainloop_new();
  if (loop_ == nullptr) return false;
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), options_.applicationName.c_str());
  if (context_ == nullptr) return false;
  pa_context_set_state_callback(context_, &PulseConnection::OnContextState, this);
  // An empty option passes null, letting the client library find the server itself; NOAUTOSPAWN
  // keeps it from starting one.
  const char* server = options_.server.empty() ? nullptr : options_.server.c_str();
  if (pa_context_connect(context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    g_Logger.LogAssert("PulseAudio: cannot connect: %s\n",
                       pa_strerror(pa_context_errno(context_)));
    return false;
  }
  if (pa_threaded_mainloop_start(loop_) < 0) return false;
  started_ = true;
  Lock();
  // Settled means READY or a terminal state; the connecting states in between keep the wait going
  // until connectTimeoutMs.
  const bool settled = WaitLocked(
      [this] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) ||
                      pa_context_get_state(context_) == PA_CONTEXT_READY; },
      options_.connectTimeoutMs);
  const bool ready = settled && pa_context_get_state(context_) == PA_CONTEXT_READY;
  if (ready) alive_.store(true, std::memory_order_release);
  // Read while still locked, because the context's error can change once the loop runs again.
  const int error = pa_context_errno(context_);
  Unlock();
  if (!ready) {
    g_Logger.LogAssert("PulseAudio: no server answered within %d ms: %s\n",
                       options_.connectTimeoutMs, settled ? pa_strerror(error) : "timeout");
  }
  return ready;
}

// done() is always evaluated with the lock held; between checks the lock is released so the loop
// thread can run callbacks. A timeout of 2000 puts the deadline 2000 ms from now; a zero or
// negative timeout checks done() once and fails at once if it is false.
bool PulseConnection::WaitLocked(const std::function<bool()>& done, int timeoutMs) {
  IClock& clock = Clock::Get();
  const int64_t deadline = clock.NowMs() + std::max(0, timeoutMs);
  Sleeper sleeper;
  while (!done()) {
    if (clock.NowMs() >= deadline) return false;
    Unlock();
    clock.SleepFor(kPollMs, sleeper);
    Lock();
  }
  return true;
}

// The callers' result structs live on their stacks. That is sound only because an operation still
// running here is cancelled before returning, so its callback can no longer write into them.
bool PulseConnection::RunLocked(pa_operation* operation) {
  if (operation == nullptr) return false;
  const bool finished = WaitLocked(
      [&] { return !Alive() || pa_operation_get_state(operation) != PA_OPERATION_RUNNING; },
      options_.operationTimeoutMs);
  // A lost server ends the wait early; the operation is then still running, so it counts as a
  // failure and is cancelled below.
  const bool done = finished && pa_operation_get_state(operation) == PA_OPERATION_DONE;
  if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  return done;
}

// The list callback runs once per device and a final time with eol set. A negative eol marks a
// server error, which fails the whole call even if some devices arrived.
bool PulseConnection::ListDevices(Direction direction, std::vector<PulseDeviceInfo>* devices) {
  if (devices == nullptr || !Alive()) return false;
  struct Result {
    std::vector<PulseDeviceInfo> devices;
    bool error = false;
  } result;
  Lock();
  pa_operation* op;
  if (direction == Direction::kPlayback) {
    op = pa_context_get_sink_info_list(
        context_,
        [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
          auto* r = static_cast<Result*>(userdata);
          if (eol < 0) r->error = true;
          if (eol != 0 || info == nullptr) return;
          // A missing description becomes an empty string; channels comes from the device's native
          // sample spec.
          r->devices.push_back({info->name, info->description != nullptr ? info->description : "",
                                info->sample_spec.channels});
        },
        &result);
  } else {
    op = pa_context_get_source_info_list(
        context_,
        [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
          auto* r = static_cast<Result*>(userdata);
          if (eol < 0) r->error = true;
          if (eol != 0 || info == nullptr) return;
          r->devices.push_back({info->name, info->description != nullptr ? info->description : "",
                                info->sample_spec.channels});
        },
        &result);
  }
  const bool ok = RunLocked(op) && !result.error;
  Unlock();
  // The caller's vector is replaced only on full success and is left untouched otherwise.
  if (ok) *devices = std::move(result.devices);
  return ok;
}

bool PulseConnection::DefaultDeviceName(Direction direction, std::string* name) {
  if (name == nullptr || !Alive()) return false;
  struct Result {
    std::string sink, source;
  } result;
  Lock();
  pa_operation* op = pa_context_get_server_info(
      context_,
      [](pa_context*, const pa_server_info* info, void* userdata) {
        auto* r = static_cast<Result*>(userdata);
        if (info == nullptr) return;
        if (info->default_sink_name != nullptr) r->sink = info->default_sink_name;
        if (info->default_source_name != nullptr) r->source = info->default_source_name;
      },
      &result);
  const bool ok = RunLocked(op);
  Unlock();
  // One server-info request yields both defaults; the direction picks one, and an empty name (none
  // set) is reported as false.
  const std::string& chosen = direction == Direction::kPlayback ? result.sink : result.source;
  if (!ok || chosen.empty()) return false;
  *name = chosen;
  return true;
}

bool PulseConnection::GetVolume(Direction direction, const std::string& device,
                                PulseVolume* volume) {
  if (volume == nullptr || !Alive()) return false;
  struct Result {
    PulseVolume volume;
    bool found = false;
  } result;
  Lock();
  pa_operation* op;
  if (direction == Direction::kPlayback) {
    op = pa_context_get_sink_info_by_name(
        context_, device.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
          // An unknown device name gives no info record, so found stays false and the call fails.
          if (eol != 0 || info == nullptr) return;
          auto* r = static_cast<Result*>(userdata);
          // Copies the raw per-channel volumes, as many as the device reports.
          r->volume.channels.assign(info->volume.values, info->volume.values + info->volume.channels);
          r->volume.muted = info->mute != 0;
          r->found = true;
        },
        &result);
  } else {
    op = pa_context_get_source_info_by_name(
        context_, device.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
          if (eol != 0 || info == nullptr) return;
          auto* r = static_cast<Result*>(userdata);
          r->volume.channels.assign(info->volume.values, info->volume.values + info->volume.channels);
          r->volume.muted = info->mute != 0;
          r->found = true;
        },
        &result);
  }
  const bool ok = RunLocked(op) && result.found;
  Unlock();
  if (ok) *volume = std::move(result.volume);
  return ok;
}

bool PulseConnection::SetVolume(Direction direction, const std::string& device,
                                const std::vector<uint32_t>& channels) {
  // An empty list and more channels than PA_CHANNELS_MAX are refused; each value above
  // PA_VOLUME_MAX is lowered to it rather than rejected.
  if (!Alive() || channels.empty() || channels.size() > PA_CHANNELS_MAX) return false;
  pa_cvolume cv{};
  cv.channels = static_cast<uint8_t>(channels.size());
  for (size_t i = 0; i < channels.size(); ++i) {
    cv.values[i] = std::min<uint32_t>(channels[i], PA_VOLUME_MAX);
  }
  SuccessResult result;
  Lock();
  pa_operation* op =
      direction == Direction::kPlayback
          ? pa_context_set_sink_volume_by_name(context_, device.c_str(), &cv, OnSuccess, &result)
          : pa_context_set_source_volume_by_name(context_, device.c_str(), &cv, OnSuccess, &result);
  const bool ok = RunLocked(op) && result.success;
  Unlock();
  return ok;
}

bool PulseConnection::SetMute(Direction direction, const std::string& device, bool muted) {
  if (!Alive()) return false;
  SuccessResult result;
  Lock();
  pa_operation* op =
      direction == Direction::kPlayback
          ? pa_context_set_sink_mute_by_name(context_, device.c_str(), muted, OnSuccess, &result)
          : pa_context_set_source_mute_by_name(context_, device.c_str(), muted, OnSuccess, &result);
  const bool ok = RunLocked(op) && result.success;
  Unlock();
  return ok;
}

// Null when the handler is missing, the server is lost or the stream never reaches READY; a stream
// that fails has already been closed by Connect.
std::unique_ptr<IPulseStream> PulseConnection::OpenStream(Direction direction,
                                                          const std::string& device,
                                                          IPulseStreamHandler* handler) {
  if (handler == nullptr || !Alive()) return nullptr;
  auto stream = std::make_unique<PulseStream>(shared_from_this(), direction, handler);
  if (!stream->Connect(device)) return nullptr;
  return stream;
}

// ---------------------------------------------------------------------------------------

void PulseStream::OnState(pa_stream* stream, void* userdata) {
  // Runs on the loop thread with the lock held and forwards only the first failure or termination.
  auto* self = static_cast<PulseStream*>(userdata);
  const pa_stream_state_t state = pa_stream_get_state(stream);
  if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && !self->failedReported_) {
    self->failedReported_ = true;
    self->handler_->OnStreamFailed();
  }
}

// The length argument is ignored; the loop drains every fragment readable now. A fragment with a
// size but null data is a hole and reaches the handler as null data. A negative peek result or an
// empty buffer ends the loop; each delivered fragment is dropped so the next peek advances.
void PulseStream::OnRead(pa_stream* stream, size_t, void* userdata) {
  auto* self = static_cast<PulseStream*>(userdata);
  for (;;) {
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    self->handler_->OnCaptured(static_cast<const uint8_t*>(data), bytes);
    pa_stream_drop(stream);
  }
}

// Called by the server when it wants more data; the request is ignored while paused.
void PulseStream::OnWrite(pa_stream*, size_t bytes, void* userdata) {
  auto* self = static_cast<PulseStream*>(userdata);
  if (self->running_) self->Fill(bytes);
}

// Asks the server for buffer space, lets the handler fill it and submits it, repeating until the
// request is covered. Sizes are trimmed to whole frames: with 4-byte frames a request of 1030
// bytes becomes 1028.
void PulseStream::Fill(size_t bytes) {
  bytes -= bytes % kBytesPerFrame;
  while (bytes > 0) {
    void* data = nullptr;
    size_t length = bytes;
    // The server may offer a buffer of any size; it is clipped to what remains and to whole
    // frames.
    if (pa_stream_begin_write(stream_, &data, &length) < 0 || data == nullptr) return;
    length = std::min(length, bytes);
    length -= length % kBytesPerFrame;
    // A buffer smaller than one frame cannot be filled, so it is handed back unused.
    if (length == 0) {
      pa_stream_cancel_write(stream_);
      return;
    }
    handler_->OnPlaybackRequest(static_cast<uint8_t*>(data), length);
    if (pa_stream_write(stream_, data, length, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
    bytes -= length;
  }
}

// Called once by OpenStream without the lock. It waits up to operationTimeoutMs for READY; on any
// failure it logs, releases the lock and closes the stream, leaving stream_ null.
bool PulseStream::Connect(const std::string& device) {
  const pa_sample_spec spec = StreamSpec();
  connection_->Lock();
  const bool capture = direction_ == Direction::kCapture;
  stream_ = pa_stream_new(connection_->context(), capture ? "capture" : "playback", &spec, nullptr);
  if (stream_ == nullptr) {
    connection_->Unlock();
    return false;
  }
  // Registered before connecting so a failure during connection already reaches OnState.
  pa_stream_set_state_callback(stream_, &PulseStream::OnState, this);
  pa_buffer_attr attr{};
  // -1 leaves a buffer field to the server's default; only the fields set below per direction are
  // chosen here.
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  // The stream starts corked, so no audio flows until SetRunning(true).
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED |
                                                    PA_STREAM_ADJUST_LATENCY);
  int rc;
  if (capture) {
    // Captured data arrives every 10 ms.
    attr.fragsize = kBlockBytes / 2;
    pa_stream_set_read_callback(stream_, &PulseStream::OnRead, this);
    rc = pa_stream_connect_record(stream_, device.c_str(), &attr, flags);
  } else {
    // The server holds 60 ms and asks again every 10 ms; the ring holds the rest.
    attr.tlength = 3 * kBlockBytes;
    attr.minreq = kBlockBytes / 2;
    pa_stream_set_write_callback(stream_, &PulseStream::OnWrite, this);
    rc = pa_stream_connect_playback(stream_, device.c_str(), &attr, flags, nullptr, nullptr);
  }
  bool ready = false;
  if (rc == 0) {
    connection_->WaitLocked(
        [this] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) ||
                        pa_stream_get_state(stream_) == PA_STREAM_READY; },
        connection_->operationTimeoutMs());
    ready = pa_stream_get_state(stream_) == PA_STREAM_READY;
  }
  if (!ready) {
    g_Logger.LogAssert("PulseAudio: cannot open %s stream on %s: %s\n",
                       capture ? "capture" : "playback", device.c_str(),
                       pa_strerror(pa_context_errno(connection_->context())));
  }
  connection_->Unlock();
  // Close takes the lock itself, so it runs only after Unlock.
  if (!ready) Close();
  return ready;
}

// Fails unless the stream is READY. running_ changes before the cork request, because RunLocked
// releases the lock while waiting and write callbacks may arrive during that wait.
bool PulseStream::SetRunning(bool running) {
  connection_->Lock();
  bool ok = false;
  if (stream_ != nullptr && pa_stream_get_state(stream_) == PA_STREAM_READY) {
    running_ = running;
    SuccessResult result;
    // Cork value 1 pauses and 0 resumes; the callback records the server's success flag.
    ok = connection_->RunLocked(pa_stream_cork(
             stream_, running ? 0 : 1,
             [](pa_stream*, int success, void* userdata) {
               static_cast<SuccessResult*>(userdata)->success = success != 0;
             },
             &result)) &&
         result.success;
    if (ok && running && direction_ == Direction::kPlayback && stream_ != nullptr) {
      // Requests that came while corked were left unanswered; answer them now.
      const size_t writable = pa_stream_writable_size(stream_);
      // -1 is the library's error value for the writable size, so it is not treated as a size.
      if (writable != static_cast<size_t>(-1) && writable > 0) Fill(writable);
    }
  }
  connection_->Unlock();
  return ok;
}

// Only READY playback streams are handled. The value is clamped to [kVolumeSilent, kVolumeFull];
// the lower bound means silence, others convert from dB, so -600 becomes a software volume of -6
// dB, set on all kChannels channels of the stream's sink input.
bool PulseStream::SetVolumeHundredthsDb(int hundredthsDb) {
  connection_->Lock();
  bool ok = false;
  if (stream_ != nullptr && pa_stream_get_state(stream_) == PA_STREAM_READY &&
      direction_ == Direction::kPlayback) {
    const int clamped = std::clamp(hundredthsDb, kVolumeSilent, kVolumeFull);
    const pa_volume_t v =
        clamped <= kVolumeSilent ? PA_VOLUME_MUTED : pa_sw_volume_from_dB(clamped / 100.0);
    pa_cvolume cv;
    pa_cvolume_set(&cv, kChannels, v);
    SuccessResult result;
    ok = connection_->RunLocked(pa_context_set_sink_input_volume(
             connection_->context(), pa_stream_get_index(stream_), &cv, OnSuccess, &result)) &&
         result.success;
  }
  connection_->Unlock();
  return ok;
}

// Reads the sink input's volume and reports its loudest channel: silence becomes kVolumeSilent,
// otherwise the dB value is rounded to hundredths (-6.02 dB gives -602) and clamped to
// [kVolumeSilent, kVolumeFull].
bool PulseStream::GetVolumeHundredthsDb(int* hundredthsDb) {
  if (hundredthsDb == nullptr) return false;
  struct Result {
    pa_volume_t volume = PA_VOLUME_MUTED;
    bool found = false;
  } result;
  connection_->Lock();
  bool ok = false;
  if (stream_ != nullptr && pa_stream_get_state(stream_) == PA_STREAM_READY &&
      direction_ == Direction::kPlayback) {
    ok = connection_->RunLocked(pa_context_get_sink_input_info(
             connection_->context(), pa_stream_get_index(stream_),
             [](pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
               if (eol != 0 || info == nullptr) return;
               auto* r = static_cast<Result*>(userdata);
               r->volume = pa_cvolume_max(&info->volume);
               r->found = true;
             },
             &result)) &&
         result.found;
  }
  connection_->Unlock();
  if (!ok) return false;
  if (result.volume == PA_VOLUME_MUTED) {
    *hundredthsDb = kVolumeSilent;
  } else {
    const double db = pa_sw_volume_to_dB(result.volume);
    *hundredthsDb = std::clamp(static_cast<int>(std::lround(db * 100.0)), kVolumeSilent,
                               kVolumeFull);
  }
  return true;
}

// Idempotent, since stream_ is null after the first call. Callbacks are detached first so the
// handler is not reached by the disconnect or anything after it.
void PulseStream::Close() {
  connection_->Lock();
  if (stream_ != nullptr) {
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    // A stream already failed or terminated is not disconnected, only released.
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
    running_ = false;
  }
  connection_->Unlock();
}

}  // namespace

// make_shared is required here, because streams call shared_from_this on the connection.
std::shared_ptr<IPulseConnection> ConnectPulse(const PulseConnectOptions& options) {
  auto connection = std::make_shared<PulseConnection>(options);
  if (!connection->Connect()) return nullptr;
  return connection;
}

}  // namespace platform::audio
