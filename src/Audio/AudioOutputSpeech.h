// The playback source of one remote speaker: received payloads go into the speaker's jitter
// buffer (timestamp = sequence x 960, span = entries x 960, time counted in samples per
// channel at 48 kHz); every mix takes packets out in time order, decodes one CELT frame per
// 20 ms, holds playback back at the start of a talk spurt until enough packets are queued,
// fades the speaker in and out, and reports the end of the spurt.
//
// Contract:
// - Built and destroyed by the mixer under its lock. fillFrame runs on the playback thread
//   under the mixer's lock; addFrames on the receive thread (also under the mixer's lock).
//   Both take `lock` around the jitter buffer. Neither blocks beyond those locks.
// - fillFrame does not allocate in steady state (the decoder is created once, the packet
//   area is a fixed array). addFrames lets the jitter buffer copy the packet.
// - The source keeps its record alive (shared). The record's three statistics floats are
//   written only by fillFrame.
#pragma once

#include "Audio/AudioOutput.h"
#include "Audio/RemoteAudioOutput.h"

#include <CommonDll/Mutex.h>
#include <CommonDll/ThreadAnnotations.h>

#include <opus/opus_custom.h>
#include <speex/speex_jitter.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

class AudioOutputSpeech final : public AudioOutputUser {
 public:
  static constexpr int kFrameSamples = 960;
  static constexpr int kFrameValues = 1920;       // one interleaved stereo frame
  static constexpr int kPacketBytes = 4096;       // data area of one jitter-buffer packet
  static constexpr int kHoldBackLimit = 20;       // held-back frames stop before this count

  // codecType 0 (CELT) is the only one a source plays.
  AudioOutputSpeech(int codecType, RemoteAudioOutputPtr record, int outputFrequency);
  ~AudioOutputSpeech() override;

  // data: header byte then frame entries. Fewer than 2 bytes, or a bad length walk, is
  // ignored. Returns true when a packet was put into the jitter buffer.
  bool addFrames(std::span<const uint8_t> data, uint32_t sequence);
  bool fillFrame(uint32_t n) override;

  int codecType() const { return codecType_; }
  const RemoteAudioOutputPtr& record() const { return record_; }
  int jitterAvailable();
  int missed() const { return missed_; }

  // Gain windows applied value by value to an interleaved frame.
  static float FadeIn(int i);
  static float FadeOut(int i);

 private:
  void produceFrame(int16_t* frame, bool* alive);

  const int codecType_;
  const RemoteAudioOutputPtr record_;
  const int outFrameSize_;
  // Playback-thread state.
  uint32_t buffered_ = 0;
  uint32_t lastRequest_ = 0;
  int missed_ = 0;
  bool endOfSpurt_ = false;
  std::array<float, kFrameValues> fadeIn_{};
  std::array<float, kFrameValues> fadeOut_{};
  OpusCustomDecoder* decoder_ = nullptr;
  bool decoderTried_ = false;
  // The current packet and its frames not yet decoded (offset, length into packet_).
  std::array<uint8_t, kPacketBytes> packet_{};
  std::array<std::pair<uint16_t, uint16_t>, kPacketBytes / 2> pending_{};
  uint32_t pendingNext_ = 0;
  uint32_t pendingCount_ = 0;

  Mutex lock;
  JitterBuffer* jitter GUARDED_BY(lock) = nullptr;
};
