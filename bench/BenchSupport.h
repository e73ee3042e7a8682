// Shared pieces of the audio benchmarks, header-only, used from the benchmark's thread:
// - PrivateDebugRecording keeps the audio input's debug WAV file in a private directory under
//   /tmp (made with mkdtemp, removed at exit); call it before the audio objects start.
// - BenchOutput is an audio output without a device or thread: the benchmark drives the
//   mixer itself.
#pragma once

#include "Audio/AudioOutput.h"
#include "Audio/TestRecording.h"

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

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

}  // namespace bench
