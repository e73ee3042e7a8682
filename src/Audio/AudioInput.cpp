/*
 * Implements AudioInput's encoding path and the AudioInputEngine functions. For each frame the
 * capture thread calls encodeFrame, which creates the CELT encoder on first use under encodeLock,
 * stores the encoded frame with a length byte in a preallocated slot and, once framesPerPacket
 * frames have gathered, has sendPayload write one payload to the loopback sink or the transport.
 * The engine functions keep two atomic flags and reach the single input held by AudioState,
 * creating it through createBackEnd on first need. Start returns false until Init has run.
 */
#include "Audio/AudioInput.h"

#include "Audio/AudioBackends.h"
#include "Audio/AudioPayload.h"
#include "Audio/AudioState.h"
#include "Audio/AudioTransport.h"

#include <CommonDll/AssertLogger.h>

#include <algorithm>

namespace {

std::atomic<bool> g_initialized{false};
std::atomic<bool> g_started{false};
// Atomic because the capture thread loads it at every payload while any thread may install it.
std::atomic<AudioLoopbackSink> g_loopbackSink{nullptr};

// Example: 0 becomes 1 and 20 becomes 16, each logged.
int ClampFramesPerPacket(int value) {
  const int clamped = std::clamp(value, 1, AudioInput::kMaxFramesPerPacket);
  if (clamped != value) {
    g_Logger.LogAssert("AudioInput: frames per packet %d out of range, using %d", value, clamped);
  }
  return clamped;
}

// The input held by the audio state, or null.
std::shared_ptr<AudioInput> CurrentInput() {
  AudioState& state = AudioState::Get();
  MutexLocker locker(&state.lock);
  return state.input;
}

// The input, created through the back-end registry when none exists (null when no back end
// makes one). The state's lock is not held while the input is built.
std::shared_ptr<AudioInput> GetOrCreateInput() {
  std::shared_ptr<AudioInput> input = CurrentInput();
  if (input) return input;
  AudioState& state = AudioState::Get();
  std::u16string choice;
  {
    MutexLocker locker(&state.lock);
    choice = state.audioSystem;
  }
  // The state's audioSystem is passed as the explicit choice.
  input = createBackEnd<AudioInput>(choice);
  if (!input) {
    g_Logger.LogAssert("AudioInputEngine: no audio input back end");
    return nullptr;
  }
  MutexLocker locker(&state.lock);
  // If another caller stored an input while this one was being built, the stored one wins and this
  // one is dropped.
  if (!state.input) state.input = input;
  return state.input;
}

}  // namespace

// Both vectors are sized to framesPerPacket here, so encodeFrame only indexes into them and never
// grows them.
AudioInput::AudioInput()
    : bitRate(AudioState::Get().bitRate.load(std::memory_order_relaxed)),
      framesPerPacket(
          ClampFramesPerPacket(AudioState::Get().framesPerPacket.load(std::memory_order_relaxed))),
      pendingFrames(static_cast<size_t>(framesPerPacket)),
      pendingViews(static_cast<size_t>(framesPerPacket)) {
  g_Logger.LogAssert("AudioInput: %d bits/s, %d hz, %d sample CELT", bitRate, sampleRate,
                     frameSize);
  TestRecording::Format format;
  format.channels = CeltParams::kChannels;
  format.sampleRate = static_cast<uint32_t>(sampleRate);
  format.bitsPerSample = 16;
  if (debugWav.open(format) != TestRecording::kOk) debugWav.close();
}

AudioInput::~AudioInput() {
  debugWav.close();
  running.store(false, std::memory_order_relaxed);
  MutexLocker locker(&encodeLock);
  // The encoder is destroyed under encodeLock, and only if it was actually created.
  if (encoder != nullptr && codec != nullptr) codec->destroyEncoder(encoder);
  encoder = nullptr;
}

void AudioInput::encodeFrame() {
  // The number is taken before the running check, so frames that arrive while stopped, or that
  // fail to encode, leave gaps in the numbering.
  const uint32_t number = frameCounter.fetch_add(1, std::memory_order_relaxed);
  if (!running.load(std::memory_order_relaxed)) return;
  MutexLocker locker(&encodeLock);
  if (encoder == nullptr) {
    // A failed creation is tried and logged only once; after that every frame is ignored.
    if (encoderFailed) return;
    codec = CELTCodec::instance();
    encoder = codec->createEncoder();
    if (encoder == nullptr) {
      encoderFailed = true;
      g_Logger.LogAssert("AudioInput: cannot create the CELT encoder");
      return;
    }
  }
  // pendingCount stays below framesPerPacket because sendPayload resets it as soon as the count is
  // reached.
  std::array<uint8_t, kEntryBytes>& entry = pendingFrames[static_cast<size_t>(pendingCount)];
  uint8_t compressed[CeltParams::kMaxCompressedBytes];
  const int length = codec->encodeFrame(encoder, pcm_.data(), bitRate, compressed);
  if (length <= 0) {
    g_Logger.LogAssert("AudioInput: encode failed (%d), frame %u dropped", length, number);
    return;
  }
  entry[0] = static_cast<uint8_t>(length);
  std::copy_n(compressed, length, entry.begin() + 1);
  pendingViews[static_cast<size_t>(pendingCount)] =
      std::span<const uint8_t>(entry.data(), static_cast<size_t>(length) + 1);
  // Example: with 3 frames per packet, frames 10, 11 and 12 fill a payload that starts at 10 and
  // is sent on frame 12.
  if (pendingCount == 0) pendingFirst = number;
  ++pendingCount;
  if (pendingCount >= framesPerPacket) sendPayload();
}

void AudioInput::sendPayload() {
  AudioState& state = AudioState::Get();
  const uint8_t target = static_cast<uint8_t>(state.target.load(std::memory_order_relaxed));
  const AudioPayload::WriteResult written = AudioPayload::WritePayload(
      static_cast<uint8_t>(codecType), target, pendingFirst,
      std::span<const std::span<const uint8_t>>(pendingViews.data(),
                                                static_cast<size_t>(pendingCount)),
      payload);
  // The count is cleared even when the payload overflowed; the bytes that did not fit are lost and
  // the truncated payload is still sent.
  pendingCount = 0;
  if (written.overflow != 0) {
    g_Logger.LogAssert("AudioInput: payload of sequence %u overflowed by %u bytes", pendingFirst,
                       written.overflow);
  }
  const int length = static_cast<int>(written.length);
  // Loopback mode takes precedence: the payload never reaches the transport, and it is dropped
  // when no sink is set.
  if (state.loopbackMode.load(std::memory_order_relaxed) == 1) {
    AudioLoopbackSink sink = g_loopbackSink.load(std::memory_order_acquire);
    if (sink != nullptr) sink(payload.data(), length);
    return;
  }
  AudioTransport* transport = state.transport.load(std::memory_order_acquire);
  if (transport != nullptr) transport->SendAudioData(payload.data(), length, 1);
}

namespace AudioInputEngine {

void Init() {
  AudioState::Get();
  // The Linux registrars exist once this returns, so a later Start can create the input.
  runDeferredStartup();
  g_initialized.store(true, std::memory_order_release);
}

bool Start() {
  if (!g_initialized.load(std::memory_order_acquire)) return false;
  std::shared_ptr<AudioInput> input = GetOrCreateInput();
  if (input) input->Start();
  // Marked started even when no back end made an input.
  g_started.store(true, std::memory_order_release);
  return true;
}

void Stop() {
  g_Logger.LogAssert("AudioInputEngine::Stop() begin\n");
  // Only an existing input is stopped; Stop never creates one.
  std::shared_ptr<AudioInput> input = CurrentInput();
  if (input) input->StopAndWaitForThread();
  g_started.store(false, std::memory_order_release);
  g_Logger.LogAssert("AudioInputEngine::Stop() end\n");
}

bool IsStarted() { return g_started.load(std::memory_order_acquire); }
bool IsInitialized() { return g_initialized.load(std::memory_order_acquire); }

std::shared_ptr<AudioInput> Get() { return CurrentInput(); }

void SetMicVolume(int level) {
  // These functions create the input when it is missing, without starting its capture thread.
  if (std::shared_ptr<AudioInput> input = GetOrCreateInput()) input->setMicVolume(level);
}

int GetMicVolume() {
  std::shared_ptr<AudioInput> input = GetOrCreateInput();
  return input ? input->getMicVolume() : 0;
}

bool SetMicEnabled(bool on) {
  std::shared_ptr<AudioInput> input = GetOrCreateInput();
  return input ? input->setMicEnabled(on) : false;
}

bool GetMicMuted(bool* muted) {
  std::shared_ptr<AudioInput> input = GetOrCreateInput();
  return input ? input->getMicMuted(muted) : false;
}

int GetInputLevel() {
  std::shared_ptr<AudioInput> input = GetOrCreateInput();
  if (!input) return 0;
  // Example: 300 gives 255 and -5 gives 0.
  return std::clamp(input->inputLevel(), 0, 255);
}

void SetLoopbackSink(AudioLoopbackSink sink) {
  g_loopbackSink.store(sink, std::memory_order_release);
}

void ResetForTesting() {
  // The input held in AudioState is kept.
  g_initialized.store(false, std::memory_order_release);
  g_started.store(false, std::memory_order_release);
}

}  // namespace AudioInputEngine
