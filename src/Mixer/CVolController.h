// The speaker volume controller: a small handle on the system's speakers line (the playback
// sink's volume, per side 0..65535) for the player mute services.
//
// Contract:
// - Built by the playback back end at its construction; used on the host thread by the
//   player mute services. Its state is guarded by `lock`, so any thread may call it. The
//   operations go to the platform's speaker control and may block up to the platform's
//   deadline; never call them from a real-time thread.
// - InitializeMixer opens the speakers line of the chosen playback device (the default when
//   none is chosen). Until it succeeds, reads and writes fail.
// - ZeroVolume remembers the line's volume so that RestoreVolume can bring it back.
#pragma once

#include "audio/AudioDevice.h"

#include <CommonDll/Mutex.h>
#include <CommonDll/ThreadAnnotations.h>

#include <cstdint>
#include <memory>
#include <optional>

class CVolController {
 public:
  CVolController(std::shared_ptr<platform::audio::IAudioPlatform> platform,
                 std::optional<platform::audio::DeviceId> device);
  virtual ~CVolController();

  bool InitializeMixer();
  // One side of the volume, or -1.
  int ReadVolume();
  // Writes 0 to both sides; true when the write succeeded.
  bool ZeroVolume();
  // Writes back the volume remembered by the last ZeroVolume (full level when none).
  bool RestoreVolume();
  // audible = either side nonzero (both count as 0 when the read fails); true when the read
  // succeeded.
  bool IsAudible(bool* audible);
  bool Ready();

 private:
  const std::shared_ptr<platform::audio::IAudioPlatform> platform_;
  const std::optional<platform::audio::DeviceId> device_;
  Mutex lock;
  std::unique_ptr<platform::audio::ISpeakerControl> speaker_ GUARDED_BY(lock);
  bool ready_ GUARDED_BY(lock) = false;
  uint32_t savedLeft_ GUARDED_BY(lock) = platform::audio::kSpeakerVolumeMax;
  uint32_t savedRight_ GUARDED_BY(lock) = platform::audio::kSpeakerVolumeMax;
};
