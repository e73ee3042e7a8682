// Keeps the audio input's debug WAV file of a benchmark run in a private directory under
// /tmp (made with mkdtemp, removed at exit). Called from the benchmark's thread before the
// audio objects start; header-only.
#pragma once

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

}  // namespace bench
