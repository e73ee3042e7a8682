// The sink of encoded audio: the audio input hands every encoded-audio payload to the
// transport held in AudioState, which is normally the engine.
//
// Contract: SendAudioData is called on the audio capture thread, one call at a time, with
// one complete payload; the bytes are borrowed for the duration of the call. It may take
// the engine's audio lock and must not be called with that lock held by the caller.
#pragma once

#include <cstdint>

class AudioTransport {
 public:
  virtual ~AudioTransport() = default;
  // `data`/`length`: one encoded-audio payload. `flags` is always 1 and is not used.
  virtual void SendAudioData(const uint8_t* data, int length, int flags) = 0;
};
