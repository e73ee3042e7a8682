// An AudioOutput without a device, for tests that drive the mixer by hand.
#pragma once

#include "Audio/AudioOutput.h"

#include <cstdint>

namespace audio_test {

constexpr uint32_t kValues = 1920;  // interleaved values of one 20 ms stereo frame

class TestOutput : public AudioOutput {
 public:
  TestOutput() {
    frequency = 48000;
    channels = 2;
  }
  ~TestOutput() override { StopAndWaitForThread(); }
  void setPlayerVolume(int) override {}
  int getPlayerVolume() override { return -1; }
  bool setPlayerMute(bool) override { return false; }
  bool getPlayerMute(bool*) override { return false; }

 protected:
  void Run() override {}
};

}  // namespace audio_test
