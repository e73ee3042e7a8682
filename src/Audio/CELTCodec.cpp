/*
 * Holds the single CELT custom mode and hands out stereo encoders and decoders bound to it.
 * Library calls go through the entries_ table, except the two create functions, which have no slot
 * in it. The constructor creates the mode once; if that fails, every create call returns null and
 * modeError() keeps a nonzero code. encodeFrame turns the library's results into lengths that a
 * payload entry can carry.
 */
#include "Audio/CELTCodec.h"

#include <CommonDll/AssertLogger.h>
#include <opus/opus_defines.h>

CELTCodec* CELTCodec::instance() {
  // A function-local static is initialised exactly once even when the first calls race.
  static CELTCodec codec;
  return &codec;
}

CELTCodec::CELTCodec()
    : entries_{
          opus_custom_mode_create,
          opus_custom_mode_destroy,
          nullptr,  // no mode query in the custom-mode interface
          opus_custom_encoder_destroy,
          opus_custom_encode,
          opus_custom_encode_float,
          opus_custom_encoder_ctl,
          opus_custom_decoder_destroy,
          opus_custom_decode,
          opus_custom_decode_float,
          opus_custom_decoder_ctl,
          opus_strerror,
      } {
  mode_ = entries_.mode_create(CeltParams::kSampleRate, CeltParams::kFrameSamples, &modeError_);
  if (!mode_) {
    // A null mode reported with OPUS_OK would look like success through modeError(), so an
    // internal error is stored instead.
    if (modeError_ == OPUS_OK) modeError_ = OPUS_INTERNAL_ERROR;
    g_Logger.LogAssert("CELTCodec: mode %d Hz / %d samples not created: %s\n",
                       CeltParams::kSampleRate, CeltParams::kFrameSamples,
                       entries_.strerror(modeError_));
  }
}

CELTCodec::~CELTCodec() {
  if (mode_) entries_.mode_destroy(mode_);
}

OpusCustomEncoder* CELTCodec::createEncoder() {
  if (!mode_) return nullptr;
  int error = OPUS_OK;
  OpusCustomEncoder* encoder = opus_custom_encoder_create(mode_, CeltParams::kChannels, &error);
  if (!encoder) {
    g_Logger.LogAssert("CELTCodec::createEncoder: %s\n", entries_.strerror(error));
    return nullptr;
  }
  // Constant bit rate: every frame at a given bit rate has the same size.
  if (entries_.encoder_ctl(encoder, OPUS_SET_VBR(0)) != OPUS_OK) {
    g_Logger.LogAssert("CELTCodec::createEncoder: constant bit rate refused\n");
    entries_.encoder_destroy(encoder);
    return nullptr;
  }
  return encoder;
}

OpusCustomDecoder* CELTCodec::createDecoder() {
  if (!mode_) return nullptr;
  // No error code is requested, so a failure is logged without the library's error text.
  OpusCustomDecoder* decoder = opus_custom_decoder_create(mode_, CeltParams::kChannels, nullptr);
  if (!decoder) g_Logger.LogAssert("CELTCodec::createDecoder: decoder not created\n");
  return decoder;
}

void CELTCodec::destroyEncoder(OpusCustomEncoder* encoder) {
  if (encoder) entries_.encoder_destroy(encoder);
}

void CELTCodec::destroyDecoder(OpusCustomDecoder* decoder) {
  if (decoder) entries_.decoder_destroy(decoder);
}

int CELTCodec::encodeFrame(OpusCustomEncoder* encoder, const int16_t* pcm, int bitRate,
                           uint8_t* out) {
  if (!encoder || !pcm || !out) return OPUS_BAD_ARG;
  // Both requests are sent for every frame, so a bit-rate change reaches the encoder at its next
  // frame; their results are not checked.
  entries_.encoder_ctl(encoder, OPUS_SET_PREDICTION_DISABLED(1));
  entries_.encoder_ctl(encoder, OPUS_SET_BITRATE(bitRate));
  const int length = entries_.encode(encoder, pcm, CeltParams::kFrameSamples, out,
                                     CeltParams::kMaxCompressedBytes);
  // Negative library errors fall through unchanged; only lengths above 255 are replaced.
  if (length > CeltParams::kMaxFrameLength) return kErrFrameTooLong;
  // A zero length cannot be sent, since a zero length byte ends a payload's entry list.
  if (length == 0) return OPUS_INTERNAL_ERROR;
  return length;
}

int CELTCodec::decodeFrame(OpusCustomDecoder* decoder, const uint8_t* data, int length,
                           int16_t* pcm) {
  // Null data with length 0 is passed to the library as it is.
  if (!decoder || !pcm || length < 0) return OPUS_BAD_ARG;
  return entries_.decode(decoder, data, length, pcm, CeltParams::kFrameSamples);
}
