/*
 * Plays one remote speaker. addFrames checks a payload's frame entries and puts it into a speex
 * jitter buffer. fillFrame, called by the mixer for each mix, drops the values handed out on the
 * previous call and calls produceFrame until n values are buffered. produceFrame takes a new
 * packet only once every frame of the current one is decoded, keeps each frame's offset and length
 * in pending_, and decodes one CELT frame per call with a decoder created on first use. It also
 * updates the record's availablePeak, levelPeak and levelFloor, and applies the fade windows.
 * `lock` guards only the jitter buffer; every other member is playback-thread state.
 */
#include "Audio/AudioOutputSpeech.h"

#include "Audio/AudioPayload.h"
#include "Audio/AudioState.h"
#include "Audio/CELTCodec.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The sum of the squares of `count` values, exact: a square is at most 2^30, so 1920 of them
// stay far below 2^53 and the sum converts to a double without rounding.
uint64_t SumOfSquares(const int16_t* values, int count) {
  uint64_t total = 0;
  int i = 0;
#if defined(__SSE2__)
  // Each 32-bit lane of the multiply-add holds the sum of two squares, at most 2^31: read as
  // unsigned it is exact, and it is widened to 64 bits before it is added up.
  const __m128i zero = _mm_setzero_si128();
  __m128i acc = _mm_setzero_si128();
  for (; i + 8 <= count; i += 8) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + i));
    const __m128i pairs = _mm_madd_epi16(x, x);
    // Interleaving with zero widens each 32-bit lane into a 64-bit lane, so the four pair sums
    // land in acc's two 64-bit halves without sign extension.
    acc = _mm_add_epi64(acc, _mm_unpacklo_epi32(pairs, zero));
    acc = _mm_add_epi64(acc, _mm_unpackhi_epi32(pairs, zero));
  }
  uint64_t lanes[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), acc);
  total = lanes[0] + lanes[1];
#endif
  for (; i < count; ++i) {
    const int32_t v = values[i];
    total += static_cast<uint64_t>(v * v);
  }
  return total;
}

// Validates a byte list (header byte, then frame entries) and counts its length bytes.
bool CountEntries(std::span<const uint8_t> data, uint32_t* lengthBytes) {
  // The loop only walks to the end to learn whether the entries were truncated; the frames
  // themselves are not used here.
  AudioPayload::FrameEntryWalker walker(data.data(), data.size());
  std::span<const uint8_t> frame;
  while (walker.Next(&frame)) {
  }
  if (walker.end() == AudioPayload::WalkEnd::kTruncated) return false;
  *lengthBytes = walker.LengthBytesRead();
  return true;
}

}  // namespace

float AudioOutputSpeech::FadeIn(int i) {
  // i runs 0..1919, so the gain rises from 0 towards sin(pi/2) = 1; for example, i = 960 gives
  // sin(pi/4), about 0.707.
  return static_cast<float>(std::sin(i * std::numbers::pi / 3840.0));
}

float AudioOutputSpeech::FadeOut(int i) {
  // The mirror of FadeIn: i = 0 gives a gain near 1 and i = 1919 gives 0.
  return static_cast<float>(std::sin((kFrameValues - 1 - i) * std::numbers::pi / 3840.0));
}

AudioOutputSpeech::AudioOutputSpeech(int codecType, RemoteAudioOutputPtr record,
                                     int outputFrequency)
    : codecType_(codecType),
      record_(std::move(record)),
      outFrameSize_(kFrameSamples * outputFrequency / 48000) {
  if (record_) name = record_->name;
  // At least one interleaved frame: twice outFrameSize_ or 1920, whichever is larger, with a
  // negative size counted as 0. At 44100 Hz outFrameSize_ is 960 x 44100 / 48000 = 882, so 1920
  // wins.
  const size_t values = std::max<size_t>(2 * static_cast<size_t>(std::max(outFrameSize_, 0)),
                                         kFrameValues);
  if (buffer.size() < values) buffer.resize(values, 0);
  capacity = static_cast<uint32_t>(buffer.size());
  for (int i = 0; i < kFrameValues; ++i) {
    fadeIn_[i] = FadeIn(i);
    fadeOut_[i] = FadeOut(i);
  }
  // The margin is given in frames and the jitter buffer wants samples; a margin of 2 frames sets
  // 1920.
  const int marginFrames = AudioState::Get().jitterMargin.load(std::memory_order_relaxed);
  MutexLocker guard(&lock);
  jitter = jitter_buffer_init(kFrameSamples);
  if (jitter) {
    spx_int32_t margin = marginFrames * kFrameSamples;
    jitter_buffer_ctl(jitter, JITTER_BUFFER_SET_MARGIN, &margin);
  }
}

AudioOutputSpeech::~AudioOutputSpeech() {
  if (decoder_) CELTCodec::instance()->destroyDecoder(decoder_);
  MutexLocker guard(&lock);
  if (jitter) jitter_buffer_destroy(jitter);
  jitter = nullptr;
}

bool AudioOutputSpeech::addFrames(std::span<const uint8_t> data, uint32_t sequence) {
  // The 4096-byte cap matches packet_, into which produceFrame reads packets back. Fewer than 2
  // bytes means no entry follows the header byte.
  if (data.size() < 2 || data.size() > static_cast<size_t>(kPacketBytes)) return false;
  uint32_t lengthBytes = 0;
  if (!CountEntries(data, &lengthBytes)) return false;
  MutexLocker guard(&lock);
  if (!jitter) return false;
  JitterBufferPacket packet{};
  packet.data = reinterpret_cast<char*>(const_cast<uint8_t*>(data.data()));
  packet.len = static_cast<spx_uint32_t>(data.size());
  // Example: sequence 5 with 3 length bytes read gives timestamp 4800 and span 2880.
  packet.timestamp = sequence * static_cast<spx_uint32_t>(kFrameSamples);
  packet.span = lengthBytes * static_cast<spx_uint32_t>(kFrameSamples);
  jitter_buffer_put(jitter, &packet);
  return true;
}

int AudioOutputSpeech::jitterAvailable() {
  MutexLocker guard(&lock);
  if (!jitter) return 0;
  spx_int32_t available = 0;
  jitter_buffer_ctl(jitter, JITTER_BUFFER_GET_AVAILABLE_COUNT, &available);
  return available;
}

bool AudioOutputSpeech::fillFrame(uint32_t n) {
  // Drop what was handed out last time.
  const uint32_t consumed = std::min(lastRequest_, buffered_);
  if (consumed > 0 && buffered_ > consumed) {
    std::memmove(buffer.data(), buffer.data() + consumed, (buffered_ - consumed) * sizeof(int16_t));
  }
  buffered_ -= consumed;
  lastRequest_ = n;
  if (buffered_ >= n) return true;

  bool alive = true;
  while (buffered_ < n) {
    // Grows the buffer so that a full 1920-value frame fits after the values already buffered.
    if (buffer.size() < buffered_ + kFrameValues) {
      buffer.resize(buffered_ + kFrameValues, 0);  // only when a caller asks for more
      capacity = static_cast<uint32_t>(buffer.size());
    }
    produceFrame(buffer.data() + buffered_, &alive);
    buffered_ += n;
  }
  // False when any frame produced in this call ended the source; the mixer then removes it.
  return alive;
}

void AudioOutputSpeech::produceFrame(int16_t* frame, bool* alive) {
  if (record_ && record_ == RemoteAudioRegistry::LoopbackRecord()) {
    // Runs the loopback delivery first, so that packets it feeds in are queued before the jitter
    // buffer is read below.
    if (RemoteAudioRegistry::LoopbackDeliverFn deliver = RemoteAudioRegistry::LoopbackDeliver()) {
      deliver();
    }
  }

  spx_int32_t available = 0;
  int playout = 0;
  {
    MutexLocker guard(&lock);
    if (jitter) {
      jitter_buffer_ctl(jitter, JITTER_BUFFER_GET_AVAILABLE_COUNT, &available);
      playout = jitter_buffer_get_pointer_timestamp(jitter);
    }
  }

  RemoteAudioOutput& rec = *record_;
  // Hold back the start of a talk spurt until the speaker's usual number of packets is queued.
  if (playout == 0 &&
      available < static_cast<spx_int32_t>(rec.availablePeak.load(std::memory_order_relaxed))) {
    ++missed_;
    if (missed_ < kHoldBackLimit) {
      std::fill(frame, frame + kFrameValues, 0);
      return;
    }
  }

  if (pendingNext_ == pendingCount_) {
    MutexLocker guard(&lock);
    if (jitter) {
      JitterBufferPacket packet{};
      packet.data = reinterpret_cast<char*>(packet_.data());
      packet.len = kPacketBytes;
      spx_int32_t startOffset = 0;
      if (jitter_buffer_get(jitter, &packet, kFrameSamples, &startOffset) == JITTER_BUFFER_OK) {
        missed_ = 0;
        pendingNext_ = 0;
        pendingCount_ = 0;
        AudioPayload::FrameEntryWalker walker(packet_.data(), packet.len);
        std::span<const uint8_t> f;
        // Offsets fit 16 bits because a packet is at most 4096 bytes.
        while (walker.Next(&f) && pendingCount_ < pending_.size()) {
          pending_[pendingCount_++] = {static_cast<uint16_t>(f.data() - packet_.data()),
                                       static_cast<uint16_t>(f.size())};
        }
        endOfSpurt_ = walker.EndsSpurt();
        const float peak = rec.availablePeak.load(std::memory_order_relaxed);
        // The peak jumps up to a higher count at once and otherwise decays by 1% per packet; for
        // example, peak 5 with 3 available gives 4.95.
        rec.availablePeak.store(static_cast<float>(available) >= peak
                                    ? static_cast<float>(available)
                                    : peak * 0.99f,
                                std::memory_order_relaxed);
      } else {
        jitter_buffer_update_delay(jitter, nullptr, nullptr);
        ++missed_;
        // missed_ also counts held-back frames and is reset only when a packet is taken.
        if (missed_ > 2) *alive = false;
      }
    }
  }

  if (pendingNext_ == pendingCount_) {
    // Nothing to decode: the frame area keeps the previous frame.
    if (codecType_ == 0 && !decoderTried_) {
      decoder_ = CELTCodec::instance()->createDecoder();
      decoderTried_ = true;
    }
  } else {
    const auto [offset, length] = pending_[pendingNext_++];
    if (codecType_ == 0) {
      if (!decoderTried_) {
        decoder_ = CELTCodec::instance()->createDecoder();
        decoderTried_ = true;
      }
      if (!decoder_ ||
          CELTCodec::instance()->decodeFrame(decoder_, packet_.data() + offset, length, frame) < 0) {
        std::fill(frame, frame + kFrameValues, 0);
      }
    }
    // The mean square of the values scaled to [-1, 1): the integer sum over 2^30 is the
    // exact double sum of (value / 32768)^2.
    const double sum =
        static_cast<double>(SumOfSquares(frame, kFrameValues)) * (1.0 / 1073741824.0);
    // Example: a frame of constant -32768 gives a mean square of 1 and rms 1.
    const float rms = static_cast<float>(std::sqrt(sum / kFrameValues));
    float peak = rec.levelPeak.load(std::memory_order_relaxed);
    float floor = rec.levelFloor.load(std::memory_order_relaxed);
    if (rms >= peak) {
      peak = rms;
    } else if (rms <= floor) {
      floor = rms;
    } else {
      peak *= 0.99f;
      floor += rms * 0.0001f;
    }
    rec.levelPeak.store(peak, std::memory_order_relaxed);
    rec.levelFloor.store(floor, std::memory_order_relaxed);
    // Quiet means within the lowest 1% of the floor-to-peak range; for example, floor 0.01 and
    // peak 0.51 give a threshold of 0.015.
    const bool quiet = rms < floor + (peak - floor) * 0.01f;
    // After the packet's last frame, a quiet level lets the jitter buffer adjust its delay, and a
    // spurt end finishes the source.
    if (pendingNext_ == pendingCount_) {
      if (quiet) {
        MutexLocker guard(&lock);
        if (jitter) jitter_buffer_update_delay(jitter, nullptr, nullptr);
      }
      if (endOfSpurt_) *alive = false;
    }
  }

  // Fading out takes precedence over fading in when a spurt both starts and ends in this frame.
  if (!*alive) {
    for (int i = 0; i < kFrameValues; ++i) frame[i] = static_cast<int16_t>(frame[i] * fadeOut_[i]);
  } else if (playout == 0) {
    for (int i = 0; i < kFrameValues; ++i) frame[i] = static_cast<int16_t>(frame[i] * fadeIn_[i]);
  }

  MutexLocker guard(&lock);
  if (jitter) jitter_buffer_tick(jitter);
}
