/*
 * Exercises a virtual audio back end whose devices are driven by a ManualClock instead of real
 * time, so every position, rendered sample and recorded byte can be predicted from the
 * milliseconds passed to Advance. Capture devices expose a ring that fills with a generated tone
 * or a WAV file's frames, and a microphone control scales or silences that capture. A playback
 * device writes whatever it plays, block by block, to a WAV file. Further tests cover
 * configuration read from environment variables, an event log of first starts, and a registry that
 * merges several back ends and routes opens by device id.
 */
#include "audio/AudioPlatform.h"
#include "audio/DeviceNames.h"
#include "audio/virtual/VirtualAudio.h"

#include "platform/TestUtil.h"

#include <CommonDll/AssertLogger.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <fstream>
#include <mutex>
#include <sstream>

namespace platform::audio {
namespace {

using test::RampFrames;
using test::SampleAt;
using test::TempDir;

class VirtualAudioTest : public ::testing::Test {
 protected:
  // Every platform a test builds shares the fixture clock, so nothing moves except through
  // clock_.Advance.
  VirtualAudioConfig Config() {
    VirtualAudioConfig config;
    config.clock = &clock_;
    return config;
  }
  // Reads a span of the capture ring. A failed Read is recorded as a test failure, and the
  // zero-filled buffer is still returned so callers can go on comparing.
  std::vector<uint8_t> ReadRing(ICaptureDevice& device, uint32_t offset, uint32_t bytes) {
    std::vector<uint8_t> out(bytes);
    EXPECT_TRUE(device.Read(offset, bytes, out.data()));
    return out;
  }
  // The two outputs are seeded with different values, so the equality check also proves
  // GetCurrentPosition wrote both; a capture device must report one position for both.
  uint32_t CapturePos(ICaptureDevice& device) {
    uint32_t capture = 1, read = 2;
    EXPECT_TRUE(device.GetCurrentPosition(&capture, &read));
    EXPECT_EQ(capture, read);
    return read;
  }

  // Starts at 5000 ms, which is why the event log test expects start stamps of 5007 and 5037.
  ManualClock clock_{5000};
};

TEST_F(VirtualAudioTest, CapturePositionFollowsTheClockExactlyAndWraps) {
  VirtualAudioPlatform platform(Config());
  auto device = platform.OpenCapture(nullptr);
  ASSERT_NE(device, nullptr);
  clock_.Advance(50);  // not started: nothing moves
  EXPECT_EQ(CapturePos(*device), 0u);
  ASSERT_TRUE(device->Start());
  uint64_t totalMs = 0;
  // Running totals are 20, 500, 1000, 1001, 4000 and 4007 ms. The ring spans 1000 ms (in the next
  // test, 1010 ms lands 1920 bytes in), so the totals 1000 and 4000 both bring the position back
  // to exactly 0.
  for (int64_t step : {20, 480, 500, 1, 2999, 7}) {
    clock_.Advance(step);
    totalMs += static_cast<uint64_t>(step);
    EXPECT_EQ(CapturePos(*device), totalMs * kBytesPerMs % kRingBytes) << "after " << totalMs;
  }
  ASSERT_TRUE(device->Stop());
  // Stop freezes the position. The 300 ms that pass while stopped are not counted, because the
  // next Start resumes from the frozen value.
  const uint32_t frozen = CapturePos(*device);
  clock_.Advance(300);
  EXPECT_EQ(CapturePos(*device), frozen);
  ASSERT_TRUE(device->Start());
  clock_.Advance(10);
  EXPECT_EQ(CapturePos(*device), (frozen + 10 * kBytesPerMs) % kRingBytes);
  device->Close();
  // Once closed, calls fail even with null output pointers instead of reporting a position.
  EXPECT_FALSE(device->GetCurrentPosition(nullptr, nullptr));
  EXPECT_FALSE(device->Start());
}

TEST_F(VirtualAudioTest, CaptureRingHoldsTheToneWithTimingMarksAcrossTheWrap) {
  VirtualAudioConfig config = Config();
  // A 1000 Hz tone with peak 8192 and timing marks switched on.
  config.tone = ToneSignal{1000.0, 8192, true};
  VirtualAudioPlatform platform(config);
  auto device = platform.OpenCapture(nullptr);
  ASSERT_NE(device, nullptr);
  ASSERT_TRUE(device->Start());
  clock_.Advance(1010);  // 10 ms past the wrap
  const uint32_t pos = CapturePos(*device);
  // 10 ms at 192 bytes per ms (48 frames of 4 bytes): the write point has wrapped and sits 1920
  // bytes into the ring.
  ASSERT_EQ(pos, 1920u);
  // The last 20 ms: frames 47520..48479 of the signal, read across the ring's end.
  const std::vector<uint8_t> got = ReadRing(*device, kRingBytes - 1920, kBlockBytes);
  std::vector<uint8_t> want(kBlockBytes);
  // 1010 ms is 48480 frames, less one 960-frame block gives 47520. Rendering the source directly
  // from there gives the bytes the ring must hold sample for sample.
  MakeToneSource(config.tone)->Render(47520, 960, want.data());
  EXPECT_EQ(got, want);
  // Left sample of frame 100, that is signal frame 47620, still inside second 0.
  EXPECT_NE(SampleAt(got, 2 * 100), 0);  // before the second boundary: tone
  for (size_t frame = 480; frame < 960; ++frame) {  // the mark opening second 1 is silent
    ASSERT_EQ(SampleAt(got, 2 * frame), 0) << frame;
  }
  // 1000 Hz at 48 kHz: frame 12 of a cycle is the positive peak.
  std::vector<uint8_t> early(48);
  MakeToneSource(ToneSignal{1000.0, 8192, false})->Render(12, 1, early.data());
  EXPECT_EQ(SampleAt(early, 0), 8192);
  // An offset equal to the ring size and a length one byte over it are both refused.
  EXPECT_FALSE(device->Read(kRingBytes, 4, early.data()));
  EXPECT_FALSE(device->Read(0, kRingBytes + 1, early.data()));
}

TEST_F(VirtualAudioTest, MicrophoneVolumeAndMuteShapeTheCapture) {
  VirtualAudioConfig config = Config();
  config.tone = ToneSignal{1000.0, 10000, false};
  VirtualAudioPlatform platform(config);
  auto device = platform.OpenCapture(nullptr);
  auto mic = platform.OpenMicrophone(nullptr);
  ASSERT_NE(device, nullptr);
  ASSERT_NE(mic, nullptr);
  ASSERT_TRUE(device->Start());
  // Level 51 of 255 scales the peak to 10000 × 51 / 255 = 2000. Level 300 is stored as 255 and
  // gives the full peak, and mute gives silence whatever the level.
  struct Case {
    int level;
    bool muted;
    int16_t peak;  // left sample of frame 12 (the tone's peak)
  } cases[] = {{255, false, 10000}, {51, false, 2000}, {300, false, 10000}, {255, true, 0}};
  for (const Case& c : cases) {
    ASSERT_TRUE(mic->SetVolume(c.level));
    ASSERT_TRUE(mic->SetMute(c.muted));
    int level = -1;
    // Seeded with the opposite of the expected value, so a GetMute that leaves it untouched fails.
    bool muted = !c.muted;
    ASSERT_TRUE(mic->GetVolume(&level));
    ASSERT_TRUE(mic->GetMute(&muted));
    EXPECT_EQ(level, std::min(c.level, 255));
    EXPECT_EQ(muted, c.muted);
    // Each block read starts at a multiple of 20 ms (960 frames, a whole number of 48-frame tone
    // cycles), so frame 12 of every block is the peak and reflects only this case's settings.
    const uint32_t start = CapturePos(*device);
    clock_.Advance(20);
    EXPECT_EQ(SampleAt(ReadRing(*device, start, kBlockBytes), 2 * 12), c.peak) << c.level;
  }
}

TEST_F(VirtualAudioTest, WavSourceLoopsOrEndsInSilence) {
  TempDir dir;
  // The stereo ramp's right channel is the negation of its left, as the check below shows. The
  // mono body keeps only the left samples, so a mono file must come back with that sample in both
  // channels.
  const std::vector<uint8_t> stereo = RampFrames(100, 0);
  std::vector<uint8_t> mono(200);
  for (size_t i = 0; i < 100; ++i) std::memcpy(mono.data() + 2 * i, stereo.data() + 4 * i, 2);
  struct Case {
    bool loop;
    bool monoFile;
  } cases[] = {{true, false}, {false, false}, {true, true}};
  for (const Case& c : cases) {
    // The same path is rewritten each round, with no fact chunk (the third argument of Open is
    // false).
    const std::string path = dir.File("source.wav");
    WavWriter writer;
    WavFormat format;
    format.channels = c.monoFile ? 1 : 2;
    ASSERT_TRUE(writer.Open(path, format, false, nullptr));
    const std::vector<uint8_t>& body = c.monoFile ? mono : stereo;
    ASSERT_TRUE(writer.Append(body.data(), body.size()));
    ASSERT_TRUE(writer.Close());

    VirtualAudioConfig config = Config();
    config.captureWavPath = path;
    config.loopCaptureWav = c.loop;
    VirtualAudioPlatform platform(config);
    auto devices = platform.ListDevices(Direction::kCapture);
    // With a capture WAV configured, two capture devices are listed with the WAV source first, and
    // it is what OpenCapture(nullptr) opens.
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].id, VirtualAudioPlatform::WavCaptureId());  // the default
    auto device = platform.OpenCapture(nullptr);
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(device->Start());
    clock_.Advance(5);  // 240 frames: the file 2.4 times
    const std::vector<uint8_t> got = ReadRing(*device, 0, 240 * 4);
    for (size_t frame = 0; frame < 240; ++frame) {
      // Looping repeats frame % 100. Without looping, frames 100 and later are silence.
      const int16_t want = (c.loop || frame < 100) ? SampleAt(stereo, 2 * (frame % 100)) : 0;
      ASSERT_EQ(SampleAt(got, 2 * frame), want) << frame;
      ASSERT_EQ(SampleAt(got, 2 * frame + 1), c.monoFile ? want : static_cast<int16_t>(-want));
    }
  }
}

// A file written at 44100 Hz (WavFormat defaults to 48000) cannot serve as the capture WAV.
// Opening it by its id fails, while the tone device on the same platform still opens.
TEST_F(VirtualAudioTest, UnusableWavSourceFailsToOpen) {
  TempDir dir;
  const std::string path = dir.File("cd.wav");
  WavWriter writer;
  WavFormat format;
  format.sampleRate = 44100;
  ASSERT_TRUE(writer.Open(path, format, false, nullptr));
  ASSERT_TRUE(writer.Close());
  VirtualAudioConfig config = Config();
  config.captureWavPath = path;
  VirtualAudioPlatform platform(config);
  const DeviceId wav = VirtualAudioPlatform::WavCaptureId();
  EXPECT_EQ(platform.OpenCapture(&wav), nullptr);
  const DeviceId tone = VirtualAudioPlatform::ToneCaptureId();
  EXPECT_NE(platform.OpenCapture(&tone), nullptr);
}

TEST_F(VirtualAudioTest, RecorderHoldsWhatWasPlayedInOrderWithSilenceElsewhere) {
  TempDir dir;
  VirtualAudioConfig config = Config();
  config.playbackWavPath = dir.File("played.wav");
  VirtualAudioPlatform platform(config);
  auto device = platform.OpenPlayback(nullptr);
  ASSERT_NE(device, nullptr);
  // Three distinct ramps, so each recorded block shows which write landed in it.
  const std::vector<uint8_t> b1 = RampFrames(960, 1000);
  const std::vector<uint8_t> b2 = RampFrames(960, 5000);
  const std::vector<uint8_t> late = RampFrames(960, 9000);
  // Written into block 1 before Play. Block 0 is never written and must record as silence.
  ASSERT_TRUE(device->Write(1 * kBlockBytes, b1.data(), kBlockBytes));
  ASSERT_TRUE(device->Play());
  clock_.Advance(40);  // blocks 0 and 1 played
  uint32_t play = 0, write = 0;
  ASSERT_TRUE(device->GetCurrentPosition(&play, &write));
  // After 40 ms both positions stand at two 20 ms blocks.
  EXPECT_EQ(play, 2 * kBlockBytes);
  EXPECT_EQ(write, play);
  ASSERT_TRUE(device->Write(1 * kBlockBytes, late.data(), kBlockBytes));  // already played
  ASSERT_TRUE(device->Write(2 * kBlockBytes, b2.data(), kBlockBytes));
  clock_.Advance(60);  // blocks 2, 3 and 4
  ASSERT_TRUE(device->Stop());
  clock_.Advance(500);  // stopped: nothing more is recorded
  device->Close();
  // Writes after Close are refused.
  EXPECT_FALSE(device->Write(0, b1.data(), 4));

  WavData wav;
  std::string error;
  ASSERT_TRUE(ReadWavFile(config.playbackWavPath, &wav, &error)) << error;
  // 40 + 60 ms of playing gives five 20 ms blocks. The late write to block 1 and the 500 ms after
  // Stop add nothing.
  ASSERT_EQ(wav.samples.size(), 5 * kBlockBytes);
  std::vector<uint8_t> want(5 * kBlockBytes, 0);
  std::copy(b1.begin(), b1.end(), want.begin() + kBlockBytes);
  std::copy(b2.begin(), b2.end(), want.begin() + 2 * kBlockBytes);
  EXPECT_EQ(wav.samples, want);
}

TEST_F(VirtualAudioTest, PlaybackVolumeIsClampedAndAttenuatesTheRecording) {
  TempDir dir;
  VirtualAudioConfig config = Config();
  config.playbackWavPath = dir.File("quiet.wav");
  VirtualAudioPlatform platform(config);
  auto device = platform.OpenPlayback(nullptr);
  ASSERT_NE(device, nullptr);
  struct Case {
    int set, get;
  } cases[] = {{-20000, -10000}, {5, 0}, {-2500, -2500}, {-600, -600}};
  for (const Case& c : cases) {
    int got = 1;
    ASSERT_TRUE(device->SetVolume(c.set));
    ASSERT_TRUE(device->GetVolume(&got));
    EXPECT_EQ(got, c.get);
  }
  const std::vector<uint8_t> loud = RampFrames(960, 20000);  // left = 20001 at frame 0
  ASSERT_TRUE(device->Write(0, loud.data(), kBlockBytes));
  ASSERT_TRUE(device->Play());
  // The last volume set, -600, scales samples by 10^(-600/2000).
  clock_.Advance(20);
  device->Close();
  WavData wav;
  ASSERT_TRUE(ReadWavFile(config.playbackWavPath, &wav, nullptr));
  ASSERT_EQ(wav.samples.size(), kBlockBytes);
  EXPECT_EQ(SampleAt(wav.samples, 0), 10024);  // 20001 × 10^(-0.3), truncated
}

// Sets environment variables for its lifetime and restores what was there before.
class ScopedEnv {
 public:
  // Remembers whether the variable existed and its old value before changing it. A null value
  // unsets the variable.
  void Set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old != nullptr, old != nullptr ? old : ""});
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Restores in reverse order, so if one name was set twice, the value from before the first Set
  // is the one left.
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->had) {
        setenv(it->name.c_str(), it->value.c_str(), 1);
      } else {
        unsetenv(it->name.c_str());
      }
    }
  }

 private:
  struct Saved {
    std::string name;
    // Distinguishes an unset variable from one set to an empty string.
    bool had;
    std::string value;
  };
  std::vector<Saved> saved_;
};

// Collects every line the global logger emits while this object exists; the constructor registers
// it and the destructor removes it.
class LogLines final : public LogObserver {
 public:
  LogLines() { g_Logger.AddObserver(this); }
  ~LogLines() override { g_Logger.RemoveObserver(this); }
  void OnLogLine(std::string_view line) override {
    // The mutex guards lines_ in case lines arrive on another thread than the one counting them.
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(line);
  }
  size_t CountPrefix(const std::string& prefix) {
    // Flushes first so lines still queued in the logger reach OnLogLine before counting.
    g_Logger.Flush();
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    // rfind from position 0 only matches at the start, so this counts lines that begin with
    // prefix.
    for (const std::string& l : lines_) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(VirtualAudioTest, EnvironmentSetsTheToneAndIgnoresBadValuesWithALogLine) {
  // 24000 Hz is accepted and 0 or 30000 refused. Peaks must be whole numbers from 0 to 32767, and
  // marks take 0 or 1. Any other value, including an empty string or trailing characters, keeps
  // the default of 1000 Hz, peak 8192 and no marks, and logs one line naming the variable.
  struct Case {
    const char* hz;
    const char* peak;
    const char* marks;
    double wantHz;
    int wantPeak;
    bool wantMarks;
    const char* rejected;  // the variable whose value must be logged as ignored, or null
  } cases[] = {
      {nullptr, nullptr, nullptr, 1000.0, 8192, false, nullptr},
      {"440", "20000", "1", 440.0, 20000, true, nullptr},
      {"660.5", "0", "0", 660.5, 0, false, nullptr},
      {"24000", "32767", nullptr, 24000.0, 32767, false, nullptr},
      {"abc", nullptr, nullptr, 1000.0, 8192, false, "AV_AUDIO_TONE_HZ"},
      {"0", nullptr, nullptr, 1000.0, 8192, false, "AV_AUDIO_TONE_HZ"},
      {"30000", nullptr, nullptr, 1000.0, 8192, false, "AV_AUDIO_TONE_HZ"},
      {"", nullptr, nullptr, 1000.0, 8192, false, "AV_AUDIO_TONE_HZ"},
      {nullptr, "32768", nullptr, 1000.0, 8192, false, "AV_AUDIO_TONE_PEAK"},
      {nullptr, "-1", nullptr, 1000.0, 8192, false, "AV_AUDIO_TONE_PEAK"},
      {nullptr, "12.5", nullptr, 1000.0, 8192, false, "AV_AUDIO_TONE_PEAK"},
      {nullptr, "100x", nullptr, 1000.0, 8192, false, "AV_AUDIO_TONE_PEAK"},
      {nullptr, nullptr, "yes", 1000.0, 8192, false, "AV_AUDIO_TONE_MARKS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.hz ? c.hz : "-") << " " << (c.peak ? c.peak : "-")
                                    << " " << (c.marks ? c.marks : "-"));
    // Declared inside the loop, so every case's variables are restored before the next case sets
    // its own.
    ScopedEnv env;
    env.Set("AV_AUDIO_TONE_HZ", c.hz);
    env.Set("AV_AUDIO_TONE_PEAK", c.peak);
    env.Set("AV_AUDIO_TONE_MARKS", c.marks);
    // Set in every case to check that the event log path is read independently of the tone
    // variables.
    env.Set("AV_AUDIO_EVENT_LOG", "/tmp/events.log");
    // Created after the variables are set and before FromEnvironment, so only this case's warnings
    // are counted.
    LogLines log;
    const VirtualAudioConfig config = VirtualAudioConfig::FromEnvironment();
    EXPECT_EQ(config.tone.frequencyHz, c.wantHz);
    EXPECT_EQ(config.tone.peak, c.wantPeak);
    EXPECT_EQ(config.tone.timingMarks, c.wantMarks);
    EXPECT_EQ(config.eventLogPath, "/tmp/events.log");
    EXPECT_EQ(log.CountPrefix("VirtualAudio: ignoring "), c.rejected != nullptr ? 1u : 0u);
    if (c.rejected != nullptr) {
      EXPECT_EQ(log.CountPrefix(std::string("VirtualAudio: ignoring ") + c.rejected + "="), 1u);
    }
  }
}

TEST_F(VirtualAudioTest, EventLogGetsOneStartLinePerDeviceAtItsPositionZero) {
  TempDir dir;
  VirtualAudioConfig config = Config();
  config.eventLogPath = dir.File("events.log");
  VirtualAudioPlatform platform(config);
  auto capture = platform.OpenCapture(nullptr);
  auto playback = platform.OpenPlayback(nullptr);
  ASSERT_NE(capture, nullptr);
  ASSERT_NE(playback, nullptr);
  clock_.Advance(7);
  ASSERT_TRUE(capture->Start());  // 5007
  clock_.Advance(30);
  ASSERT_TRUE(playback->Play());  // 5037
  ASSERT_TRUE(capture->Start());  // already running: no second line
  clock_.Advance(20);
  ASSERT_TRUE(capture->Stop());
  ASSERT_TRUE(playback->Stop());
  clock_.Advance(100);
  ASSERT_TRUE(capture->Start());  // later runs resume: no new lines
  ASSERT_TRUE(playback->Play());
  capture->Close();
  playback->Close();

  std::ifstream in(config.eventLogPath);
  std::stringstream text;
  text << in.rdbuf();
  // Only the first Start or Play of each device writes a line, stamped with the clock in
  // milliseconds.
  EXPECT_EQ(text.str(), "capture-start 5007\nplayback-start 5037\n");
  struct stat st {};
  ASSERT_EQ(stat(config.eventLogPath.c_str(), &st), 0);
  // The log is created readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A symbolic link in place of the log is not followed; the device still works.
  const std::string link = dir.File("link.log");
  ASSERT_EQ(symlink(config.eventLogPath.c_str(), link.c_str()), 0);
  VirtualAudioConfig linked = Config();
  linked.eventLogPath = link;
  VirtualAudioPlatform other(linked);
  auto device = other.OpenCapture(nullptr);
  ASSERT_NE(device, nullptr);
  EXPECT_TRUE(device->Start());
  device->Close();
  std::ifstream again(config.eventLogPath);
  std::stringstream after;
  after << again.rdbuf();
  // The earlier log is unchanged, so nothing was written through the link.
  EXPECT_EQ(after.str(), text.str());
}

// A back end that lists one device per direction and remembers what it was asked to open.
class FakeBackend final : public IAudioPlatform {
 public:
  // lastOpened_ points at a variable the test owns, which must outlive this back end.
  explicit FakeBackend(DeviceId* lastOpened) : lastOpened_(lastOpened) {}
  const char* Name() const override { return "Fake"; }
  std::vector<DeviceInfo> ListDevices(Direction) override { return {{"Fake device", Id()}}; }
  bool DefaultDevice(Direction, DeviceId* id) override {
    *id = Id();
    return true;
  }
  // Records the requested id and always fails. id is dereferenced, so a caller must pass a real
  // id; the registry test expects the fake's default id here when OpenCapture gets nullptr.
  std::unique_ptr<ICaptureDevice> OpenCapture(const DeviceId* id) override {
    *lastOpened_ = *id;
    return nullptr;
  }
  std::unique_ptr<IPlaybackDevice> OpenPlayback(const DeviceId*) override { return nullptr; }
  std::unique_ptr<IMicrophoneControl> OpenMicrophone(const DeviceId*) override { return nullptr; }
  std::unique_ptr<ISpeakerControl> OpenSpeaker(const DeviceId*) override { return nullptr; }
  // Built from a name, so it compares equal to any other DeviceIdFromName("fake").
  static DeviceId Id() { return DeviceIdFromName("fake"); }

 private:
  DeviceId* lastOpened_;
};

TEST_F(VirtualAudioTest, RegistryListsRealBackEndsFirstAndRoutesOpensById) {
  DeviceId lastOpened{};
  AudioBackendRegistry registry;
  AudioPlatformOptions options;
  options.virtualConfig = Config();
  registry.Register("Virtual", 0, [](const AudioPlatformOptions& o) {
    return std::unique_ptr<IAudioPlatform>(std::make_unique<VirtualAudioPlatform>(o.virtualConfig));
  });
  registry.Register("Fake", 50, [&](const AudioPlatformOptions&) {
    return std::unique_ptr<IAudioPlatform>(std::make_unique<FakeBackend>(&lastOpened));
  });
  registry.Register("Absent", 70, [](const AudioPlatformOptions&) { return nullptr; });
  // Names come out by descending priority: 70, 50, 0.
  EXPECT_EQ(registry.Names(), (std::vector<std::string>{"Absent", "Fake", "Virtual"}));

  auto platform = CreateAudioPlatform(registry, options);
  // A factory returning null drops its back end, so Absent is missing from the created platform.
  EXPECT_EQ(platform->BackendNames(), (std::vector<std::string>{"Fake", "Virtual"}));
  const auto capture = platform->ListDevices(Direction::kCapture);
  ASSERT_EQ(capture.size(), 2u);
  // Devices are listed back end by back end in the same priority order.
  EXPECT_EQ(capture[0].id, FakeBackend::Id());
  EXPECT_EQ(capture[1].id, VirtualAudioPlatform::ToneCaptureId());
  DeviceId def{};
  ASSERT_TRUE(platform->DefaultDevice(Direction::kPlayback, &def));
  // The default comes from the highest-priority back end present.
  EXPECT_EQ(def, FakeBackend::Id());

  EXPECT_EQ(platform->OpenCapture(nullptr), nullptr);  // the fake's default, which fails
  EXPECT_EQ(lastOpened, FakeBackend::Id());
  const DeviceId tone = VirtualAudioPlatform::ToneCaptureId();
  EXPECT_NE(platform->OpenCapture(&tone), nullptr);
  const DeviceId unknown = DeviceIdFromName("nowhere");
  EXPECT_EQ(platform->OpenCapture(&unknown), nullptr);
  EXPECT_EQ(platform->OpenPlayback(&tone), nullptr);  // a capture id is not a playback device
}

TEST_F(VirtualAudioTest, FallsBackToVirtualDevicesWhenNoServerAnswers) {
  TempDir dir;
  // A socket that exists but does not listen: connecting is refused.
  const std::string socketPath = dir.File("native");
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // Copied before setenv, because setenv may invalidate the pointer getenv returned.
  const char* previous = std::getenv("PULSE_SERVER");
  const std::string saved = previous != nullptr ? previous : "";
  setenv("PULSE_SERVER", ("unix:" + socketPath).c_str(), 1);

  AudioPlatformOptions options;
  options.virtualConfig = Config();
  auto platform = CreateAudioPlatform(AudioBackendRegistry::WithBuiltins(), options);

  // Restored right after creation, before any later ASSERT can return early and leave the variable
  // pointing at the dead socket.
  if (previous != nullptr) {
    setenv("PULSE_SERVER", saved.c_str(), 1);
  } else {
    unsetenv("PULSE_SERVER");
  }
  close(fd);
  // Only the virtual back end remains when the server named by PULSE_SERVER refuses the
  // connection.
  EXPECT_EQ(platform->BackendNames(), std::vector<std::string>{"Virtual"});
  DeviceId capture{}, playback{};
  ASSERT_TRUE(platform->DefaultDevice(Direction::kCapture, &capture));
  ASSERT_TRUE(platform->DefaultDevice(Direction::kPlayback, &playback));
  EXPECT_EQ(capture, VirtualAudioPlatform::ToneCaptureId());
  EXPECT_EQ(playback, VirtualAudioPlatform::RecorderPlaybackId());
  EXPECT_NE(platform->OpenCapture(nullptr), nullptr);
  EXPECT_NE(platform->OpenPlayback(nullptr), nullptr);
}

}  // namespace
}  // namespace platform::audio
