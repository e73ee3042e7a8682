// Virtual audio devices: a capture device that plays a WAV file or a generated test tone,
// and a playback device that records what it plays into a WAV file. They need no sound
// hardware or server, so the module and its tests run on any machine.
//
// Contract:
// - Pacing: positions follow the clock of the configuration (the process clock when none is
//   given): after Start/Play, a device has advanced by exactly (elapsed ms × 192) bytes,
//   computed from the clock whenever the device is asked, so under a ManualClock every
//   Advance moves the positions deterministically. A pacing thread per device wakes on the
//   same clock every pacingPeriodMs to keep the ring and the recording current while nobody
//   asks. Stop freezes the positions; a later Start/Play resumes from there.
// - Capture content is a function of the absolute frame index since the first Start: the
//   tone is round(peak × sin(2π f n / 48000)) on both channels; with timing marks the first
//   10 ms (480 frames) of every second are silent. A WAV source (48 kHz, mono or stereo,
//   16-bit; mono is duplicated to both channels) plays from its start and either loops, or
//   ends and is followed by silence. The microphone control scales the captured samples
//   (level ÷ 255, truncated toward zero) and mute gives silence. If the device falls more
//   than one second behind, only the last second is rendered (the ring holds no more).
// - Playback: what the play cursor passes over is appended to the recording (when a path is
//   configured), then cleared in the ring. Samples are scaled by the device volume
//   (10^(hundredths/2000)) and the speaker control's side volume (value ÷ 65535), and
//   silenced by its mute; at full level they are recorded bit for bit. The write cursor
//   equals the play cursor (nothing is buffered beyond the ring). The recording is written
//   by the pacing thread (never by the caller's thread) and finalised by Close.
// - Event log: when the configuration names one, a capture device appends
//   "capture-start <ms>\n" at its first Start and a playback device "playback-start <ms>\n"
//   at its first Play, where <ms> is the device clock's NowMs() at the instant position 0
//   stands for. The file is opened for appending without following a symbolic link (mode
//   0600), written once per device outside the device lock, and closed at once.
// - Threads: as in AudioDevice.h. Each device holds one mutex (`mutex_`) that guards its ring
//   and positions; it is held only for copies, never across file I/O or sleeps.
#pragma once

#include "audio/AudioDevice.h"
#include "audio/AudioRing.h"
#include "audio/WavFile.h"

#include <CommonDll/Clock.h>
#include <CommonDll/Mutex.h>
#include <CommonDll/ThreadAnnotations.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform::audio {

struct ToneSignal {
  double frequencyHz = 1000.0;
  int peak = 8192;  // 0..32767
  bool timingMarks = false;
};

struct VirtualAudioConfig {
  IClock* clock = nullptr;  // null: the process clock
  ToneSignal tone;
  std::string captureWavPath;  // empty: no WAV-file capture device is listed
  bool loopCaptureWav = true;
  std::string playbackWavPath;  // empty: the virtual speakers play into nothing
  std::string eventLogPath;     // empty: the devices log no start events
  int pacingPeriodMs = 10;

  // Reads the process environment:
  //   AV_AUDIO_CAPTURE_WAV, AV_AUDIO_PLAYBACK_WAV  the two paths
  //   AV_AUDIO_CAPTURE_LOOP                        "0" plays the capture file once
  //   AV_AUDIO_TONE_HZ                             tone frequency, 1..24000 (default 1000)
  //   AV_AUDIO_TONE_PEAK                           tone peak, 0..32767 (default 8192)
  //   AV_AUDIO_TONE_MARKS                          "1": timing marks on, "0": off
  //   AV_AUDIO_EVENT_LOG                           the event log's path
  // A value that is not a number or out of range is ignored (the default stays) with a log
  // line naming the variable.
  static VirtualAudioConfig FromEnvironment();
};

// Where a paced device stands: whether it runs, since when, and how many bytes of its
// stream are due at a given time. Not synchronised: the owning device's lock guards it.
class PacedCursor {
 public:
  // Starts a run at nowMs from doneBytes (a running cursor is left as is). True only for
  // the first run of the cursor's life.
  bool Start(int64_t nowMs, uint64_t doneBytes);
  void Stop() { running_ = false; }
  bool running() const { return running_; }
  // Bytes due at nowMs since the first Start (valid while running).
  uint64_t Due(int64_t nowMs) const;
  // The clock time that position 0 stands for (valid once started).
  int64_t originMs() const { return originMs_; }

 private:
  bool running_ = false;
  bool started_ = false;
  int64_t startMs_ = 0;
  uint64_t baseBytes_ = 0;  // bytes due when the current run began
  int64_t originMs_ = 0;
};

// The state behind the virtual microphone and speaker controls, shared by the platform, its
// devices and its controls.
class VirtualMixer {
 public:
  struct Gains {
    int micLevel = kMicVolumeMax;
    bool micMuted = false;
    uint32_t speakerLeft = kSpeakerVolumeMax;
    uint32_t speakerRight = kSpeakerVolumeMax;
    bool speakerMuted = false;
  };
  Gains Get() const;
  void SetMic(int level);
  void SetMicMute(bool muted);
  void SetSpeaker(uint32_t left, uint32_t right);
  void SetSpeakerMute(bool muted);

 private:
  mutable Mutex mutex_;
  Gains gains_ GUARDED_BY(mutex_);
};

// Renders capture content for absolute frame indexes.
class ISampleSource {
 public:
  virtual ~ISampleSource() = default;
  // Writes `frames` stereo frames starting at absolute frame `first` into dst.
  virtual void Render(uint64_t first, uint32_t frames, uint8_t* dst) = 0;
};

std::unique_ptr<ISampleSource> MakeToneSource(const ToneSignal& tone);
// Null (and a reason in error) when the file cannot be read or is not 48 kHz mono/stereo.
std::unique_ptr<ISampleSource> MakeWavSource(const std::string& path, bool loop,
                                             std::string* error);

class VirtualCaptureDevice final : public ICaptureDevice {
 public:
  // An empty eventLogPath logs nothing.
  VirtualCaptureDevice(IClock& clock, std::unique_ptr<ISampleSource> source,
                       std::shared_ptr<VirtualMixer> mixer, int pacingPeriodMs,
                       std::string eventLogPath = {});
  ~VirtualCaptureDevice() override;

  bool Start() override;
  bool Stop() override;
  bool GetCurrentPosition(uint32_t* capturePos, uint32_t* readPos) override;
  bool Read(uint32_t offset, uint32_t bytes, uint8_t* dst) override;
  void Close() override;

 private:
  void CatchUp() REQUIRES(mutex_);
  void PacingLoop();

  IClock& clock_;
  const int periodMs_;
  const std::string eventLogPath_;
  std::shared_ptr<VirtualMixer> mixer_;
  Sleeper sleeper_;
  std::thread pacer_;

  Mutex mutex_;
  std::unique_ptr<ISampleSource> source_ GUARDED_BY(mutex_);
  AudioRing ring_ GUARDED_BY(mutex_);
  std::vector<uint8_t> scratch_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
  PacedCursor cursor_ GUARDED_BY(mutex_);
  uint64_t producedBytes_ GUARDED_BY(mutex_) = 0;  // bytes rendered into the ring
};

class VirtualPlaybackDevice final : public IPlaybackDevice {
 public:
  // An empty path records nothing; an empty eventLogPath logs nothing.
  VirtualPlaybackDevice(IClock& clock, const std::string& recordPath,
                        std::shared_ptr<VirtualMixer> mixer, int pacingPeriodMs,
                        std::string eventLogPath = {});
  ~VirtualPlaybackDevice() override;

  // False when a recording path was given and the file could not be created.
  bool Opened() const { return opened_; }

  bool Play() override;
  bool Stop() override;
  bool GetCurrentPosition(uint32_t* playCursor, uint32_t* writeCursor) override;
  bool Write(uint32_t offset, const uint8_t* src, uint32_t bytes) override;
  bool SetVolume(int hundredthsDb) override;
  bool GetVolume(int* hundredthsDb) override;
  void Close() override;

 private:
  void CatchUp() REQUIRES(mutex_);
  void Flush() EXCLUDES(mutex_);
  void PacingLoop();

  IClock& clock_;
  const int periodMs_;
  const std::string eventLogPath_;
  std::shared_ptr<VirtualMixer> mixer_;
  bool opened_ = true;
  Sleeper sleeper_;
  std::thread pacer_;

  // Used by the pacing thread while it runs, then by Close after joining it.
  WavWriter writer_;
  std::vector<uint8_t> writing_;
  std::mutex flushMutex_;  // serialises Flush between the pacing thread and Close

  Mutex mutex_;
  AudioRing ring_ GUARDED_BY(mutex_);
  std::vector<uint8_t> pending_ GUARDED_BY(mutex_);  // played, not yet written to the file
  bool recording_ GUARDED_BY(mutex_) = false;
  bool closed_ GUARDED_BY(mutex_) = false;
  PacedCursor cursor_ GUARDED_BY(mutex_);
  int volume_ GUARDED_BY(mutex_) = kVolumeFull;
  uint64_t playedBytes_ GUARDED_BY(mutex_) = 0;
};

// The virtual devices as a platform.
class VirtualAudioPlatform final : public IAudioPlatform {
 public:
  explicit VirtualAudioPlatform(VirtualAudioConfig config);

  const char* Name() const override { return "Virtual"; }
  std::vector<DeviceInfo> ListDevices(Direction direction) override;
  bool DefaultDevice(Direction direction, DeviceId* id) override;
  std::unique_ptr<ICaptureDevice> OpenCapture(const DeviceId* id) override;
  std::unique_ptr<IPlaybackDevice> OpenPlayback(const DeviceId* id) override;
  std::unique_ptr<IMicrophoneControl> OpenMicrophone(const DeviceId* id) override;
  std::unique_ptr<ISpeakerControl> OpenSpeaker(const DeviceId* id) override;

  static DeviceId ToneCaptureId();
  static DeviceId WavCaptureId();
  static DeviceId RecorderPlaybackId();

 private:
  IClock& clock() const;
  bool Owns(Direction direction, const DeviceId& id);

  const VirtualAudioConfig config_;
  const std::shared_ptr<VirtualMixer> mixer_;
};

}  // namespace platform::audio
