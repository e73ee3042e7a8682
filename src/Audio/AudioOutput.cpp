#include "Audio/AudioOutput.h"

#include "Audio/AudioBackends.h"
#include "Audio/AudioOutputSpeech.h"
#include "Audio/AudioState.h"

#include <CommonDll/AssertLogger.h>

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr float kSilentSpeakerVolume = 0.01f;
constexpr double kMixBound = 524287.0;  // 2^19 - 1
constexpr int kIntakeWaitMs = 50;

int16_t Clamp16(int64_t v) {
  return static_cast<int16_t>(std::clamp<int64_t>(v, std::numeric_limits<int16_t>::min(),
                                                  std::numeric_limits<int16_t>::max()));
}

// Room volumes up to this magnitude keep every averaged sample far inside the mix bound
// ((32768 + 32768 x 30) / 2 < 2^19 - 1), so the bound's gain stays exactly 1 and every
// scaled value fits in 32 bits: the fast loops below then compute the same samples as the
// general loop, float operation for float operation.
constexpr float kFastVolume = 30.0f;

int16_t Saturate16(float x) {
  const int32_t t = static_cast<int32_t>(x);  // truncation toward zero
  return static_cast<int16_t>(std::clamp<int32_t>(t, std::numeric_limits<int16_t>::min(),
                                                  std::numeric_limits<int16_t>::max()));
}

#if defined(__SSE2__)
// The eight values of `x` as two float vectors (values 0-3, values 4-7).
inline void Widen(__m128i x, __m128* lo, __m128* hi) {
  *lo = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16));
  *hi = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(x, x), 16));
}
#endif

// out[i] = src[i] x v, truncated and clamped to 16 bits; |v| <= kFastVolume.
void ScaleInto(int16_t* out, const int16_t* src, float v, uint32_t n) {
  uint32_t i = 0;
#if defined(__SSE2__)
  const __m128 gain = _mm_set1_ps(v);
  for (; i + 8 <= n; i += 8) {
    __m128 lo;
    __m128 hi;
    Widen(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)), &lo, &hi);
    const __m128i a = _mm_cvttps_epi32(_mm_mul_ps(lo, gain));
    const __m128i b = _mm_cvttps_epi32(_mm_mul_ps(hi, gain));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(a, b));
  }
#endif
  for (; i < n; ++i) out[i] = Saturate16(src[i] * v);
}

// out[i] = (out[i] + src[i] x v) / 2, truncated and clamped to 16 bits; |v| <= kFastVolume.
void AverageInto(int16_t* out, const int16_t* src, float v, uint32_t n) {
  uint32_t i = 0;
#if defined(__SSE2__)
  const __m128 gain = _mm_set1_ps(v);
  const __m128 half = _mm_set1_ps(0.5f);
  for (; i + 8 <= n; i += 8) {
    __m128 mixLo;
    __m128 mixHi;
    __m128 srcLo;
    __m128 srcHi;
    Widen(_mm_loadu_si128(reinterpret_cast<const __m128i*>(out + i)), &mixLo, &mixHi);
    Widen(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)), &srcLo, &srcHi);
    const __m128i a =
        _mm_cvttps_epi32(_mm_mul_ps(_mm_add_ps(mixLo, _mm_mul_ps(srcLo, gain)), half));
    const __m128i b =
        _mm_cvttps_epi32(_mm_mul_ps(_mm_add_ps(mixHi, _mm_mul_ps(srcHi, gain)), half));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(a, b));
  }
#endif
  for (; i < n; ++i) out[i] = Saturate16((out[i] + src[i] * v) * 0.5f);
}

}  // namespace

bool AudioOutput::RecordOrder::operator()(const RemoteAudioOutputPtr& a,
                                          const RemoteAudioOutputPtr& b) const {
  if (a->room != b->room) return a->room < b->room;
  if (a->uin != b->uin) return a->uin < b->uin;
  return std::less<const RemoteAudioOutput*>()(a.get(), b.get());
}

AudioOutput::AudioOutput() {
  MutexLocker guard(&lock);
  active_.reserve(16);
  finished_.reserve(16);
}

AudioOutput::~AudioOutput() {
  // The back end has stopped the thread already; what is left are the sources.
  MutexLocker guard(&lock);
  users.clear();
}

AudioOutput::UserMap::iterator AudioOutput::findEntry(const RemoteAudioOutput* record) {
  for (auto it = users.begin(); it != users.end(); ++it) {
    if (it->first.get() == record) return it;
  }
  return users.end();
}

void AudioOutput::removeUser(AudioOutputUser* user) {
  MutexLocker guard(&lock);
  for (auto it = users.begin(); it != users.end(); ++it) {
    if (it->second.get() == user) {
      users.erase(it);  // destroys the source through its virtual destructor
      return;
    }
  }
}

void AudioOutput::addUser(const RemoteAudioOutputPtr& record,
                          std::unique_ptr<AudioOutputUser> user) {
  if (!record || !user) return;
  MutexLocker guard(&lock);
  auto it = findEntry(record.get());
  if (it != users.end()) users.erase(it);
  user->name = record->name;
  users.emplace(record, std::move(user));
  if (active_.capacity() < users.size()) {
    active_.reserve(users.size() * 2);
    finished_.reserve(users.size() * 2);
  }
}

AudioOutputUser* AudioOutput::findUser(const RemoteAudioOutput* record) {
  MutexLocker guard(&lock);
  auto it = findEntry(record);
  return it == users.end() ? nullptr : it->second.get();
}

void AudioOutput::removeUserOf(const RemoteAudioOutput* record) {
  MutexLocker guard(&lock);
  auto it = findEntry(record);
  if (it != users.end()) removeUser(it->second.get());
}

size_t AudioOutput::userCount() {
  MutexLocker guard(&lock);
  return users.size();
}

void AudioOutput::prepareMixer() {
  const int ch = channels.load();
  sampleBytes.store((sampleFormat.load() == 1 ? 4 : 2) * ch);
  g_Logger.LogAssert("AudioOutput: Initialized %d channel %d hz mixer", ch, frequency.load());
}

bool AudioOutput::mixFrame(int16_t* out, uint32_t n) {
  AudioState& state = AudioState::Get();
  if (state.speakerVolume.load(std::memory_order_relaxed) < kSilentSpeakerVolume) return false;
  const WaveTapCallback tap = state.waveTap.load(std::memory_order_acquire);

  MutexLocker guard(&lock);
  active_.clear();
  finished_.clear();
  for (auto& [record, user] : users) {
    if (!user->fillFrame(n)) {
      finished_.push_back(user.get());
      continue;
    }
    user->uin = record->uin;
    user->room = record->room;
    active_.push_back(user.get());
    if (tap) {
      tap(static_cast<int32_t>(user->uin), static_cast<int32_t>(user->room),
          user->buffer.data(), static_cast<int>(2 * n));
    }
  }
  if (active_.empty()) return false;

  bool first = true;
  // Sources come in room order: look each room's volume up once per mix.
  bool haveVolume = false;
  uint32_t volumeRoom = 0;
  float v = 1.0f;
  for (AudioOutputUser* user : active_) {
    if (!haveVolume || user->room != volumeRoom) {
      v = state.RoomVolume(static_cast<int32_t>(user->room));
      volumeRoom = user->room;
      haveVolume = true;
    }
    const int16_t* src = user->buffer.data();
    const bool fast = std::fabs(v) <= kFastVolume;  // false for NaN as well
    if (first) {
      if (fast) {
        ScaleInto(out, src, v, n);
      } else {
        for (uint32_t i = 0; i < n; ++i) out[i] = Clamp16(static_cast<int64_t>(src[i] * v));
      }
      first = false;
      continue;
    }
    if (fast) {
      AverageInto(out, src, v, n);
      continue;
    }
    // Each further source is averaged with the mix so far. A room volume above 1 can push
    // the average past the bound: the gain then drops so that the sample sits at the bound,
    // and recovers by 1/32 of the distance to 1 on every sample within it.
    double g = 1.0;
    for (uint32_t i = 0; i < n; ++i) {
      const int64_t s = static_cast<int64_t>((out[i] + src[i] * v) * 0.5f);
      const double scaled = static_cast<double>(s) * g;
      if (std::fabs(scaled) < kMixBound) {
        out[i] = Clamp16(static_cast<int64_t>(scaled));
        g += (1.0 - g) / 32.0;
      } else {
        g = kMixBound / std::fabs(static_cast<double>(s));
        out[i] = Clamp16(s > 0 ? std::numeric_limits<int16_t>::max()
                               : std::numeric_limits<int16_t>::min());
      }
    }
  }

  for (AudioOutputUser* user : finished_) removeUser(user);
  finished_.clear();
  return true;
}

void AudioOutput::acceptPayload(const RemoteAudioOutputPtr& record, std::span<const uint8_t> data,
                                uint32_t sequence, int codecType) {
  if (!record || channels.load() == 0) return;
  MutexLocker guard(&lock);
  auto it = findEntry(record.get());
  if (it != users.end()) {
    if (auto* speech = dynamic_cast<AudioOutputSpeech*>(it->second.get())) {
      if (speech->codecType() == codecType) {
        speech->addFrames(data, sequence);
        return;
      }
      removeUser(speech);
    }
  }
  while (frequency.load() == 0 && running.load() && !IsStopRequested()) {
    BaseThread::Sleep(kIntakeWaitMs);
  }
  const int freq = frequency.load();
  if (freq == 0) return;
  // Only CELT speakers have a frame size and rate; other codec types are not played.
  if (codecType != 0) return;
  auto speech = std::make_unique<AudioOutputSpeech>(codecType, record, freq);
  AudioOutputSpeech* raw = speech.get();
  addUser(record, std::move(speech));
  raw->addFrames(data, sequence);
}

namespace AudioOutputEngine {
namespace {
std::atomic<bool> g_initialized{false};
std::atomic<bool> g_started{false};
}  // namespace

void Init() {
  AudioState::Get();
  runDeferredStartup();
  g_initialized.store(true);
}

std::shared_ptr<AudioOutput> Get() {
  AudioState* state = AudioState::Find();
  if (!state) return nullptr;
  MutexLocker guard(&state->lock);
  return state->output;
}

std::shared_ptr<AudioOutput> GetOrCreate() {
  AudioState& state = AudioState::Get();
  std::u16string choice;
  {
    MutexLocker guard(&state.lock);
    if (state.output) return state.output;
    choice = state.audioSystem;
  }
  // Created outside the state's lock (the back end may touch the platform).
  std::shared_ptr<AudioOutput> created = createBackEnd<AudioOutput>(choice);
  if (!created) return nullptr;
  MutexLocker guard(&state.lock);
  if (!state.output) state.output = std::move(created);
  return state.output;
}

bool Start() {
  if (!g_initialized.load()) return false;
  std::shared_ptr<AudioOutput> output = GetOrCreate();
  if (!output) return false;
  output->Start();
  g_started.store(true);
  return true;
}

bool IsStarted() { return g_started.load(); }
bool IsInitialized() { return g_initialized.load(); }

void Stop() {
  std::shared_ptr<AudioOutput> output = Get();
  if (output) output->StopAndWaitForThread();
  g_started.store(false);
}

void MarkStopped() { g_started.store(false); }

int GetOutputLevel() {
  std::shared_ptr<AudioOutput> output = GetOrCreate();
  if (!output) return 0;
  return std::min(output->level.load(), 255);
}

void Reset() {
  g_started.store(false);
  g_initialized.store(false);
}

}  // namespace AudioOutputEngine
