// CELTCodec: the one process-wide wrapper around the CELT codec, and the codec parameters
// that every sender and receiver shares (there is no negotiation).
//
// The codec is the CELT layer of the system's codec library, used through its custom-mode
// interface: mode 48000 Hz / 960 samples per frame, stereo encoder and decoder, 16-bit
// interleaved PCM. Every codec call goes through the entry-point table `entries()`.
//
// Contract:
// - `instance` may be called from any thread; the first calls may race (capture thread and
//   playback thread) and the wrapper is still created exactly once. It lives until the
//   process (or the module) is unloaded. Its fields never change after construction, so
//   createEncoder/createDecoder may be called from any thread.
// - An encoder or decoder belongs to its creator and is used by one thread at a time (the
//   capture thread for an input's encoder, the playback thread for a speaker's decoder);
//   the creator destroys it with destroyEncoder/destroyDecoder. They must not outlive the
//   wrapper.
// - encodeFrame/decodeFrame never block, never allocate and never throw; they are safe on
//   the real-time audio threads.
#pragma once

#include <opus/opus_custom.h>

#include <cstdint>

namespace CeltParams {
constexpr int kSampleRate = 48000;
constexpr int kFrameSamples = 960;             // per channel, 20 ms
constexpr int kChannels = 2;
constexpr int kFrameValues = kFrameSamples * kChannels;           // 1920
constexpr int kFrameBytes = kFrameValues * 2;                     // 3840 bytes of PCM
constexpr int kMaxCompressedBytes = 512;       // size limit passed to the encoder
constexpr int kMaxFrameLength = 255;           // what a payload's length byte can carry
constexpr int kDefaultBitRate = 56000;
// Bytes of one constant-rate frame at `bitRate` bit/s: 140 at 56000 bit/s.
constexpr int CbrFrameBytes(int bitRate) {
  return (kFrameSamples * bitRate + 4 * kSampleRate) / (8 * kSampleRate);
}
}  // namespace CeltParams

class CELTCodec {
 public:
  // The codec's entry points, in the order of the classic CELT interface. Each slot holds the
  // custom-mode function that stands for the CELT one:
  //   celt_mode_create      -> opus_custom_mode_create
  //   celt_mode_destroy     -> opus_custom_mode_destroy
  //   celt_mode_info        -> none: the custom-mode interface has no mode query; the slot
  //                            is null and nothing calls it (the parameters are fixed above)
  //   celt_encoder_destroy  -> opus_custom_encoder_destroy
  //   celt_encode           -> opus_custom_encode
  //   celt_encode_float     -> opus_custom_encode_float
  //   celt_encoder_ctl      -> opus_custom_encoder_ctl
  //   celt_decoder_destroy  -> opus_custom_decoder_destroy
  //   celt_decode           -> opus_custom_decode
  //   celt_decode_float     -> opus_custom_decode_float
  //   celt_decoder_ctl      -> opus_custom_decoder_ctl
  //   celt_strerror         -> opus_strerror
  // Ctl requests: the prediction request (value 0 = no inter-frame prediction) is
  // OPUS_SET_PREDICTION_DISABLED(1); the bit-rate request is OPUS_SET_BITRATE.
  struct EntryPoints {
    OpusCustomMode* (*mode_create)(opus_int32 rate, int frameSize, int* error);
    void (*mode_destroy)(OpusCustomMode* mode);
    int (*mode_info)(const OpusCustomMode* mode, int request, opus_int32* value);
    void (*encoder_destroy)(OpusCustomEncoder* encoder);
    int (*encode)(OpusCustomEncoder* encoder, const opus_int16* pcm, int frameSize,
                  unsigned char* out, int maxBytes);
    int (*encode_float)(OpusCustomEncoder* encoder, const float* pcm, int frameSize,
                        unsigned char* out, int maxBytes);
    int (*encoder_ctl)(OpusCustomEncoder* encoder, int request, ...);
    void (*decoder_destroy)(OpusCustomDecoder* decoder);
    int (*decode)(OpusCustomDecoder* decoder, const unsigned char* data, int length,
                  opus_int16* pcm, int frameSize);
    int (*decode_float)(OpusCustomDecoder* decoder, const unsigned char* data, int length,
                        float* pcm, int frameSize);
    int (*decoder_ctl)(OpusCustomDecoder* decoder, int request, ...);
    const char* (*strerror)(int error);
  };

  // Result of encodeFrame when the codec produced a frame longer than a length byte holds.
  static constexpr int kErrFrameTooLong = -100;

  // The wrapper; created by the first call. Never null.
  static CELTCodec* instance();

  virtual ~CELTCodec();
  CELTCodec(const CELTCodec&) = delete;
  CELTCodec& operator=(const CELTCodec&) = delete;

  // A new stereo encoder (constant bit rate) or decoder for the mode; null when the library
  // refused (or the mode could not be created).
  virtual OpusCustomEncoder* createEncoder();
  virtual OpusCustomDecoder* createDecoder();

  void destroyEncoder(OpusCustomEncoder* encoder);  // null is ignored
  void destroyDecoder(OpusCustomDecoder* decoder);  // null is ignored

  // Encodes one 20 ms frame: sets the prediction request to 0 and the bit rate, then encodes
  // kFrameValues interleaved values of `pcm` into `out` (room for kMaxCompressedBytes).
  // Returns the frame length, 1-255, ready for a payload entry; or a negative value: the
  // codec's error code, or kErrFrameTooLong for a frame a length byte cannot carry. A
  // failed frame must not be put into a payload.
  int encodeFrame(OpusCustomEncoder* encoder, const int16_t* pcm, int bitRate, uint8_t* out);

  // Decodes one frame of `length` bytes into kFrameValues interleaved values of `pcm`.
  // Returns the samples per channel decoded (960), or a negative codec error. A null decoder
  // returns OPUS_BAD_ARG and leaves `pcm` untouched.
  int decodeFrame(OpusCustomDecoder* decoder, const uint8_t* data, int length, int16_t* pcm);

  const EntryPoints& entries() const { return entries_; }
  const OpusCustomMode* mode() const { return mode_; }
  // The error the library reported when the mode was created (OPUS_OK on success).
  int modeError() const { return modeError_; }

 private:
  CELTCodec();

  OpusCustomMode* mode_ = nullptr;
  int modeError_ = OPUS_OK;
  EntryPoints entries_;
};
