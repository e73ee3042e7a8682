// Shared pieces of the audio benchmarks, header-only, used from the benchmark's thread:
// - PrivateDebugRecording keeps the audio input's debug WAV file in a private directory under
//   /tmp (made with mkdtemp, removed at exit); call it before the audio objects start.
// - BenchOutput and BenchInput are audio objects without a device or thread: the benchmark
//   drives the mixer and the encoder itself.
// - TwoToneSignal is the benchmarks' speech stand-in.
#pragma once

#include "Audio/AudioInput.h"
#include "Audio/AudioOutput.h"
#include "Audio/TestRecording.h"

#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace bench {

class PrivateRecordingDir {
 public:
  PrivateRecordingDir() {
    char pattern[] = "/tmp/av_bench.XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made != nullptr) path_ = made;
  }
  ~PrivateRecordingDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  PrivateRecordingDir(const PrivateRecordingDir&) = delete;
  PrivateRecordingDir& operator=(const PrivateRecordingDir&) = delete;
  std::string File() const { return (path_.empty() ? std::string("/tmp") : path_) + "/mic.wav"; }

 private:
  std::string path_;
};

// Points the debug recording into the process's private directory.
inline void PrivateDebugRecording() {
  static const PrivateRecordingDir dir;
  SetDebugRecordingPath(dir.File());
}

// 48 kHz stereo; `sampleBytes` as the device would report it.
class BenchOutput final : public AudioOutput {
 public:
  explicit BenchOutput(int bytesPerSample = 2) {
    sampleFormat = 0;
    frequency = 48000;
    channels = 2;
    sampleBytes = bytesPerSample;
  }
  ~BenchOutput() override { StopAndWaitForThread(); }
  void setPlayerVolume(int) override {}
  int getPlayerVolume() override { return -1; }
  bool setPlayerMute(bool) override { return false; }
  bool getPlayerMute(bool*) override { return false; }

 protected:
  void Run() override {}
};

// An input that counts as running, so its encoder accepts the frames handed to it.
class BenchInput final : public AudioInput {
 public:
  BenchInput() { running.store(true); }
  ~BenchInput() override { StopAndWaitForThread(); }
  bool setMicVolume(int) override { return true; }
  int getMicVolume() override { return 0; }
  bool setMicEnabled(bool) override { return true; }
  bool getMicMuted(bool* muted) override {
    *muted = false;
    return true;
  }

 protected:
  void Run() override {}
};

// `frames` 20 ms frames (48 kHz, interleaved stereo) of a two-tone signal with a little noise:
// 440 Hz on the left, 1200 Hz on the right.
inline std::vector<int16_t> TwoToneSignal(int frames) {
  constexpr int kFrameSamples = 960;
  std::vector<int16_t> pcm(static_cast<size_t>(frames) * kFrameSamples * 2);
  uint32_t noise = 12345;
  for (int i = 0; i < frames * kFrameSamples; ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    noise = noise * 1664525u + 1013904223u;
    const double n = static_cast<double>(static_cast<int32_t>(noise) >> 20);
    pcm[2 * i] = static_cast<int16_t>(6000 * std::sin(6.283185307 * 440 * t) + n);
    pcm[2 * i + 1] = static_cast<int16_t>(6000 * std::sin(6.283185307 * 1200 * t) + n);
  }
  return pcm;
}

}  // namespace bench
