// The module on a real sound server: a private PulseAudio daemon with a null sink. The host
// side drives the module through its services only; a remote member of an "inproc" relay
// room speaks a 1 kHz tone, the module plays it into the null sink, captures the sink's
// monitor, encodes it and sends it back into the room, where the test decodes it again.
// Skipped when the pulseaudio binary is missing.
#include "AVModule.h"
#include "Audio/AudioBackends.h"
#include "Audio/AudioInput.h"
#include "Audio/AudioOutput.h"
#include "Audio/AudioPayload.h"
#include "Audio/AudioState.h"
#include "Audio/CELTCodec.h"
#include "Audio/DXAudioOutput.h"
#include "Audio/LoopbackTest.h"
#include "Audio/TestRecording.h"
#include "AudioPacket.h"
#include "audio/AudioPlatform.h"
#include "audio/DeviceNames.h"
#include "core/module_log_capture.h"
#include "platform/PulseDaemon.h"

#include <avmodule/Module.h>
#include <avmodule/ServiceBlocks.h>
#include <avmodule/ServiceIds.h>

#include <Channel/InProcessRelay.h>
#include <Channel/RelayManger.h>

#include <CommonDll/Clock.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

namespace {

namespace pa = platform::audio;
using module_test::LogCapture;
using pa::test::PulseDaemon;
using namespace avmodule;

const pa::DeviceId kSink = pa::DeviceIdFromName("avtest_sink");
const pa::DeviceId kMonitor = pa::DeviceIdFromName("avtest_sink.monitor");
const pa::DeviceId kMic = pa::DeviceIdFromName("avtest_mic");

constexpr int32_t kRoom = 7;
constexpr int32_t kSpeaker = 300;
constexpr int kFrameValues = CeltParams::kFrameValues;  // one 20 ms stereo frame

// Polls `done` every 10 ms on the process clock for at most `ms`.
template <class Pred>
bool WaitFor(Pred done, int64_t ms) {
  IClock& clock = Clock::Get();
  Sleeper sleeper;
  const int64_t deadline = clock.NowMs() + ms;
  while (!done()) {
    if (clock.NowMs() >= deadline) return false;
    clock.SleepFor(10, sleeper);
  }
  return true;
}

std::string Utf8(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Power of `samples` at `hz` (Goertzel).
double PowerAt(const std::vector<int16_t>& samples, double hz) {
  const double coeff = 2.0 * std::cos(2.0 * std::numbers::pi * hz / CeltParams::kSampleRate);
  double s1 = 0, s2 = 0;
  for (int16_t x : samples) {
    const double s0 = x + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

double Rms(const int16_t* v, size_t n) {
  double energy = 0;
  for (size_t i = 0; i < n; ++i) energy += static_cast<double>(v[i]) * v[i];
  return n == 0 ? 0.0 : std::sqrt(energy / static_cast<double>(n));
}

// The host: keeps a copy of every event the module delivers.
class RecordingHost : public IModuleManager {
 public:
  void DeliverEvent(ModuleEvent* event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(*event);
  }
  std::vector<ModuleEvent> Events(uint32_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ModuleEvent> out;
    for (const ModuleEvent& e : events_) {
      if (e.eventId == id) out.push_back(e);
    }
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ModuleEvent> events_;
};

// The remote member: a stereo 1 kHz tone of `peak`, encoded as the module's own senders do,
// three frames to a payload, each payload wrapped in an audio packet.
class ToneSpeaker {
 public:
  explicit ToneSpeaker(int peak) : peak_(peak), encoder_(CELTCodec::instance()->createEncoder()) {}
  ~ToneSpeaker() { CELTCodec::instance()->destroyEncoder(encoder_); }
  ToneSpeaker(const ToneSpeaker&) = delete;
  ToneSpeaker& operator=(const ToneSpeaker&) = delete;

  bool Ready() const { return encoder_ != nullptr; }

  std::vector<uint8_t> NextPacket() {
    std::vector<std::vector<uint8_t>> frames;
    const uint32_t sequence = frameIndex_;
    for (int f = 0; f < 3; ++f) {
      int16_t pcm[kFrameValues];
      for (int i = 0; i < CeltParams::kFrameSamples; ++i, ++sample_) {
        const double v = peak_ * std::sin(2.0 * std::numbers::pi * 1000.0 *
                                           static_cast<double>(sample_) / CeltParams::kSampleRate);
        pcm[2 * i] = pcm[2 * i + 1] = static_cast<int16_t>(std::lround(v));
      }
      uint8_t out[CeltParams::kMaxCompressedBytes];
      const int length =
          CELTCodec::instance()->encodeFrame(encoder_, pcm, CeltParams::kDefaultBitRate, out);
      if (length <= 0) return {};
      std::vector<uint8_t> entry{static_cast<uint8_t>(length)};
      entry.insert(entry.end(), out, out + length);
      frames.push_back(std::move(entry));
      ++frameIndex_;
    }
    std::vector<uint8_t> payload(AudioPayload::kMaxPayloadBytes);
    const AudioPayload::WriteResult written =
        AudioPayload::WritePayload(AudioPayload::kCodecCelt, 0, sequence, frames, payload);
    Packet* packet = AudioPacket::Build(payload.data(), written.length);
    if (packet == nullptr) return {};
    std::vector<uint8_t> bytes(packet->Buffer(), packet->Buffer() + packet->Length());
    packet->RemoveReference();
    return bytes;
  }

 private:
  const int peak_;
  OpusCustomEncoder* encoder_;
  uint32_t frameIndex_ = 0;
  int64_t sample_ = 0;
};

// Decodes the module's sent audio packets in order; keeps the left channel.
class SentAudioDecoder {
 public:
  SentAudioDecoder() : decoder_(CELTCodec::instance()->createDecoder()) {}
  ~SentAudioDecoder() { CELTCodec::instance()->destroyDecoder(decoder_); }
  SentAudioDecoder(const SentAudioDecoder&) = delete;
  SentAudioDecoder& operator=(const SentAudioDecoder&) = delete;

  // Decodes the packets of `sent` not seen before; false on a malformed packet.
  bool Take(const std::vector<InProcessRelay::SentPacket>& sent) {
    for (; seen_ < sent.size(); ++seen_) {
      const InProcessRelay::SentPacket& p = sent[seen_];
      if (!p.isAudio || p.roomId != static_cast<uint32_t>(kRoom)) continue;
      Packet reader(-1, 0);
      AudioPacket parsed;
      AudioPayload::PayloadHeader header;
      if (!reader.Attach(p.bytes.data(), p.bytes.size()) || parsed.parserPacket(&reader) == 0 ||
          !AudioPayload::ReadPayloadHeader(parsed.Payload(), parsed.PayloadLength(), &header) ||
          header.codecType != AudioPayload::kCodecCelt || header.entriesOffset < 1) {
        return false;
      }
      // The walker skips one leading byte: start it on the last byte of the sequence.
      AudioPayload::FrameEntryWalker walker(parsed.Payload() + header.entriesOffset - 1,
                                            parsed.PayloadLength() - header.entriesOffset + 1);
      std::span<const uint8_t> frame;
      while (walker.Next(&frame)) {
        int16_t pcm[kFrameValues];
        if (CELTCodec::instance()->decodeFrame(decoder_, frame.data(),
                                               static_cast<int>(frame.size()), pcm) <= 0) {
          return false;
        }
        for (int i = 0; i < kFrameValues; i += 2) left_.push_back(pcm[i]);
      }
    }
    return true;
  }

  const std::vector<int16_t>& Left() const { return left_; }

 private:
  OpusCustomDecoder* decoder_;
  size_t seen_ = 0;
  std::vector<int16_t> left_;
};

class PulseModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (PulseDaemon::Binary().empty()) GTEST_SKIP() << "no pulseaudio binary on this machine";
    SetDebugRecordingPath("/dev/null/no-debug-wav");  // the inputs here need no file
  }

  void TearDown() override {
    if (module_ != nullptr) {
      module_->DestroyInstance();
      AVModule::Release();
      module_ = nullptr;
    }
    ResetAudioState();
    AudioBackends::SetPlatform(nullptr);
    AudioBackends::ResetDeviceCachesForTesting();
    LoopbackTest::ResetForTesting();
  }

  // Starts the daemon, builds the platform against it (the virtual devices after the
  // server's, unless `withVirtual` is false), hands it to the module and initialises the
  // module with the inproc relay.
  void BringUp(bool withVirtual = true) {
    daemon_ = std::make_unique<PulseDaemon>();
    ASSERT_TRUE(daemon_->Start()) << daemon_->Log();
    pa::AudioBackendRegistry registry = pa::AudioBackendRegistry::WithBuiltins();
    if (!withVirtual) registry.Unregister("Virtual");
    pa::AudioPlatformOptions options;
    options.pulseServer = daemon_->Server();
    std::unique_ptr<pa::AudioPlatform> platform = pa::CreateAudioPlatform(registry, options);
    ASSERT_NE(platform, nullptr);
    ASSERT_FALSE(platform->BackendNames().empty());
    ASSERT_EQ(platform->BackendNames().front(), "PulseAudio");
    platform_ = std::move(platform);

    ResetAudioState();
    AudioBackends::SetPlatform(platform_);
    AudioBackends::ResetDeviceCachesForTesting();
    module_ = AVModule::Acquire();
    ASSERT_NE(module_, nullptr);
    module_->Initialize(&host_);
    ASSERT_NE(RelayManger::Instance(), nullptr);
    inproc_ = dynamic_cast<InProcessRelay*>(RelayManger::Instance()->Backend());
    ASSERT_NE(inproc_, nullptr);
  }

  // Forgets the input and output (they hold the platform) and the chosen devices, gains and
  // mutes that earlier tests may have left in the process-wide audio state.
  static void ResetAudioState() {
    AudioState& state = AudioState::Get();
    std::shared_ptr<AudioInput> input;
    std::shared_ptr<AudioOutput> output;
    {
      MutexLocker locker(&state.lock);
      input = std::move(state.input);
      output = std::move(state.output);
      state.inputDeviceId.clear();
      state.outputDeviceId.clear();
      state.roomVolumes.clear();
    }
    state.roomAllVolume.store(1.0f);
    state.speakerVolume.store(1.0f);
    state.micMute.store(false);
    state.loopbackMode.store(0);
    output.reset();  // stops its thread outside the state's lock
    input.reset();
  }

  int32_t Invoke(uint32_t service, void* block) { return module_->Invoke(service, block); }

  // The device names the services report for one direction.
  std::vector<std::string> DeviceNames(bool record) {
    uint8_t count[sizeof(SoundDeviceNumBlock)] = {};
    Invoke(SERVICE_GET_SOUND_DEVICE_NUM, count);
    const int32_t n = record ? AV_BLOCK_GET(SoundDeviceNumBlock, recordCount, count)
                             : AV_BLOCK_GET(SoundDeviceNumBlock, playoutCount, count);
    std::vector<std::string> names;
    for (int32_t i = 0; i < n; ++i) {
      uint8_t block[sizeof(DeviceNameBlock)] = {};
      AV_BLOCK_SET(DeviceNameBlock, index, block, i);
      if (Invoke(record ? SERVICE_GET_RECORD_DEVICE_NAME : SERVICE_GET_PLAYOUT_DEVICE_NAME,
                 block) != 0) {
        break;
      }
      std::u16string name(kNameUnits, u'\0');
      std::memcpy(name.data(), block + offsetof(DeviceNameBlock, name), kNameSlotBytes);
      name.resize(name.find(u'\0'));
      names.push_back(Utf8(name));
    }
    return names;
  }

  // The platform's name of a device.
  std::string PlatformName(pa::Direction direction, const pa::DeviceId& id) {
    for (const pa::DeviceInfo& d : platform_->ListDevices(direction)) {
      if (d.id == id) return d.name;
    }
    return "";
  }

  // Selects the playback and capture devices by their indices in the services' listings.
  void SelectDevices(const pa::DeviceId& playbackId, const pa::DeviceId& captureId) {
    const std::vector<std::string> playback = DeviceNames(false);
    const std::vector<std::string> capture = DeviceNames(true);
    const auto sink = std::find(playback.begin(), playback.end(),
                                PlatformName(pa::Direction::kPlayback, playbackId));
    const auto source = std::find(capture.begin(), capture.end(),
                                  PlatformName(pa::Direction::kCapture, captureId));
    ASSERT_NE(sink, playback.end());
    ASSERT_NE(source, capture.end());
    uint8_t select[sizeof(SetSoundDeviceBlock)] = {};
    AV_BLOCK_SET(SetSoundDeviceBlock, playbackIndex, select,
                 static_cast<int32_t>(sink - playback.begin()));
    AV_BLOCK_SET(SetSoundDeviceBlock, captureIndex, select,
                 static_cast<int32_t>(source - capture.begin()));
    Invoke(SERVICE_SET_SOUND_DEVICE, select);
    AudioState& state = AudioState::Get();
    MutexLocker locker(&state.lock);
    EXPECT_EQ(state.outputDeviceId, std::vector<uint8_t>(playbackId.begin(), playbackId.end()));
    EXPECT_EQ(state.inputDeviceId, std::vector<uint8_t>(captureId.begin(), captureId.end()));
  }
  void SelectNullSinkAndMonitor() { SelectDevices(kSink, kMonitor); }

  // The room's relay channel and its audio, unpaused.
  void StartRoomAudio() {
    uint8_t conn[sizeof(RelayConnBlock)] = {};
    AV_BLOCK_SET(RelayConnBlock, roomId, conn, static_cast<uint32_t>(kRoom));
    Invoke(SERVICE_AV_RELAY_CONN, conn);
    uint8_t start[sizeof(RoomAudioBlock)] = {};
    AV_BLOCK_SET(RoomAudioBlock, roomId, start, kRoom);
    AV_BLOCK_SET(RoomAudioBlock, logicId, start, uint8_t{1});
    Invoke(SERVICE_AV_AUDIO_START, start);
    uint8_t local[sizeof(AudioLocalBlock)] = {};
    AV_BLOCK_SET(AudioLocalBlock, roomId, local, kRoom);
    AV_BLOCK_SET(AudioLocalBlock, pause, local, uint8_t{0});
    Invoke(SERVICE_AV_AUDIO_LOCAL, local);
  }

  // The remote member joins and is received.
  void ReceiveSpeaker() {
    inproc_->AddRemoteMember(kRoom, kSpeaker);
    uint8_t opp[sizeof(AudioOppStartBlock)] = {};
    AV_BLOCK_SET(AudioOppStartBlock, channelKey, opp, int64_t{42});
    AV_BLOCK_SET(AudioOppStartBlock, roomId, opp, kRoom);
    AV_BLOCK_SET(AudioOppStartBlock, uin, opp, kSpeaker);
    AV_BLOCK_SET(AudioOppStartBlock, logicId, opp, uint8_t{4});
    Invoke(SERVICE_AV_AUDIO_OPP_START, opp);
  }

  void Pump() {
    const HostEvent pump{HOST_EVENT_PUMP};
    module_->OnEvent(&pump);
  }

  std::pair<int32_t, int32_t> SoundLevels() {
    uint8_t levels[sizeof(SoundLevelBlock)] = {};
    Invoke(SERVICE_GET_SOUND_LEVEL, levels);
    return {AV_BLOCK_GET(SoundLevelBlock, playbackLevel, levels),
            AV_BLOCK_GET(SoundLevelBlock, captureLevel, levels)};
  }

  std::unique_ptr<PulseDaemon> daemon_;
  std::shared_ptr<pa::AudioPlatform> platform_;
  RecordingHost host_;
  AVModule* module_ = nullptr;
  InProcessRelay* inproc_ = nullptr;
};

TEST_F(PulseModuleTest, DeviceServicesListTheServerFirstAndSelectByIndex) {
  BringUp();
  const std::vector<std::string> playback = DeviceNames(false);
  const std::vector<std::string> capture = DeviceNames(true);
  // The null sink is the server's default: it leads; the virtual recorder follows it.
  ASSERT_EQ(playback.size(), 2u);
  EXPECT_EQ(playback[0], pa::test::kSinkDescription);
  EXPECT_EQ(playback[1],
            PlatformName(pa::Direction::kPlayback, pa::VirtualAudioPlatform::RecorderPlaybackId()));
  // Capture: the monitor and the null source, then the virtual tone microphone.
  const std::string monitor = PlatformName(pa::Direction::kCapture, kMonitor);
  const std::string mic = PlatformName(pa::Direction::kCapture, kMic);
  ASSERT_FALSE(monitor.empty());
  ASSERT_GE(capture.size(), 3u);
  EXPECT_TRUE((capture[0] == monitor && capture[1] == mic) ||
              (capture[0] == mic && capture[1] == monitor))
      << capture[0] << " / " << capture[1];
  EXPECT_EQ(capture.back(),
            PlatformName(pa::Direction::kCapture, pa::VirtualAudioPlatform::ToneCaptureId()));

  // The list service agrees with the name service.
  uint8_t list[sizeof(AudioDeviceListBlock)] = {};
  AV_BLOCK_SET(AudioDeviceListBlock, recordDevices, list, uint8_t{0});
  Invoke(SERVICE_GET_AUDIO_DEVICE_LIST, list);
  EXPECT_EQ(AV_BLOCK_GET(AudioDeviceListBlock, count, list), 2);

  SelectNullSinkAndMonitor();
}

// A remote speaker's tone goes through the whole chain on the real server and comes back
// in the module's own payloads at the level the room and send gains make of it.
TEST_F(PulseModuleTest, RemoteToneThroughTheNullSinkComesBackFromItsMonitor) {
  BringUp();
  SelectNullSinkAndMonitor();
  // Documented gains: the room's playback volume and the send gain, both level / 255.
  uint8_t roomVolume[sizeof(SpeakerRoomVolumeSetBlock)] = {};
  AV_BLOCK_SET(SpeakerRoomVolumeSetBlock, roomId, roomVolume, kRoom);
  AV_BLOCK_SET(SpeakerRoomVolumeSetBlock, volume, roomVolume, 128u);
  Invoke(SERVICE_SET_SPEAKER_ROOM_VOLUME, roomVolume);
  uint8_t sendGain[sizeof(RoomAllVolumeBlock)] = {};
  AV_BLOCK_SET(RoomAllVolumeBlock, volume, sendGain, 200);
  Invoke(SERVICE_SET_ROOM_ALL_VOLUME, sendGain);
  StartRoomAudio();
  ReceiveSpeaker();

  constexpr int kPeak = 8000;
  const double playedPeak = kPeak * 128.0 / 255.0;
  const double sentPeak = playedPeak * 200.0 / 255.0;
  const double expectedRms = sentPeak / std::sqrt(2.0);

  ToneSpeaker speaker(kPeak);
  ASSERT_TRUE(speaker.Ready());
  SentAudioDecoder decoder;
  IClock& clock = Clock::Get();
  Sleeper sleeper;
  const int64_t start = clock.NowMs();
  int64_t due = start;
  // Stop once 40 consecutive decoded frames (0.8 s) carry the tone at least at half level.
  constexpr size_t kFrame = CeltParams::kFrameSamples;
  size_t steadyFrames = 0;
  size_t checkedFrames = 0;
  while (steadyFrames < 40 && clock.NowMs() - start < 9000) {
    if (clock.NowMs() >= due) {
      const std::vector<uint8_t> packet = speaker.NextPacket();
      ASSERT_FALSE(packet.empty());
      ASSERT_TRUE(inproc_->InjectFromRemote(kRoom, kSpeaker, true, packet.data(), packet.size()));
      due += 60;
    }
    ASSERT_TRUE(decoder.Take(inproc_->Sent()));
    const std::vector<int16_t>& left = decoder.Left();
    for (; (checkedFrames + 1) * kFrame <= left.size(); ++checkedFrames) {
      const double rms = Rms(left.data() + checkedFrames * kFrame, kFrame);
      steadyFrames = rms > 0.5 * expectedRms ? steadyFrames + 1 : 0;
    }
    clock.SleepFor(5, sleeper);
  }
  ASSERT_GE(steadyFrames, 40u) << "the tone did not come back in the sent payloads";

  // The last 0.5 s of what the module sent.
  const std::vector<int16_t>& left = decoder.Left();
  const size_t end = checkedFrames * kFrame;
  ASSERT_LE(25 * kFrame, end);
  const std::vector<int16_t> tail(left.begin() + static_cast<std::ptrdiff_t>(end - 25 * kFrame),
                                  left.begin() + static_cast<std::ptrdiff_t>(end));
  const double rms = Rms(tail.data(), tail.size());
  const double db = 20.0 * std::log10(rms / expectedRms);
  RecordProperty("returned_rms", std::to_string(rms));
  RecordProperty("level_error_db", std::to_string(db));
  EXPECT_NEAR(db, 0.0, 1.0) << "rms " << rms << " expected " << expectedRms;
  // No gap: every 20 ms of the window carries the tone within 3 dB.
  for (size_t f = 0; f < 25; ++f) {
    const double frameDb = 20.0 * std::log10(Rms(tail.data() + f * kFrame, kFrame) / expectedRms);
    EXPECT_NEAR(frameDb, 0.0, 3.0) << "frame " << f;
  }
  const double at1000 = PowerAt(tail, 1000.0);
  for (double neighbour : {500.0, 900.0, 1100.0, 2000.0}) {
    EXPECT_GT(at1000, 1000.0 * PowerAt(tail, neighbour)) << neighbour << " Hz";
  }

  // The level meters: the mix (first half of each block) and the captured, scaled frames,
  // both mean |sample| x 255 x 20 / 65535.
  const double meanAbs = 2.0 / std::numbers::pi;
  const int expectedPlayback = static_cast<int>(playedPeak * meanAbs * 5100.0 / 65535.0);
  const int expectedCapture = static_cast<int>(sentPeak * meanAbs * 5100.0 / 65535.0);
  const auto [playbackLevel, captureLevel] = SoundLevels();
  RecordProperty("playback_level", playbackLevel);
  RecordProperty("capture_level", captureLevel);
  EXPECT_NEAR(playbackLevel, expectedPlayback, expectedPlayback / 10);
  EXPECT_NEAR(captureLevel, expectedCapture, expectedCapture / 10);

  // The host heard about the speaker's channel.
  Pump();
  const std::vector<ModuleEvent> opened = host_.Events(EVENT_AV_CHANNEL_OPEN);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].param1, static_cast<uint32_t>(kRoom));
  EXPECT_EQ(opened[0].param2, static_cast<uint32_t>(kSpeaker));
  EXPECT_TRUE(host_.Events(EVENT_AV_AUDIO_DEVICE).empty());
}

// The microphone services act on the chosen capture source of the server.
TEST_F(PulseModuleTest, MicrophoneVolumeAndMuteActOnTheChosenSource) {
  BringUp();
  SelectNullSinkAndMonitor();
  std::unique_ptr<pa::IMicrophoneControl> monitor = platform_->OpenMicrophone(&kMonitor);
  std::unique_ptr<pa::IMicrophoneControl> other = platform_->OpenMicrophone(&kMic);
  ASSERT_NE(monitor, nullptr);
  ASSERT_NE(other, nullptr);
  auto serverVolume = [](pa::IMicrophoneControl& control) {
    int level = -1;
    return control.GetVolume(&level) ? level : -1;
  };
  uint8_t set[sizeof(RoomVolumeSetBlock)] = {};
  AV_BLOCK_SET(RoomVolumeSetBlock, roomId, set, kRoom);

  // Before the room has audio the volume request is ignored.
  AV_BLOCK_SET(RoomVolumeSetBlock, volume, set, 50);
  Invoke(SERVICE_SET_MIC_VOLUME, set);
  EXPECT_EQ(serverVolume(*monitor), 255);

  StartRoomAudio();
  for (int32_t level : {0, 77, 128, 255}) {
    SCOPED_TRACE(level);
    AV_BLOCK_SET(RoomVolumeSetBlock, volume, set, level);
    Invoke(SERVICE_SET_MIC_VOLUME, set);
    uint8_t get[sizeof(VolumeGetBlock)] = {};
    Invoke(SERVICE_GET_MIC_VOLUME, get);
    EXPECT_EQ(AV_BLOCK_GET(VolumeGetBlock, volume, get), level);
    EXPECT_EQ(serverVolume(*monitor), level);
    EXPECT_EQ(serverVolume(*other), 255);  // the source not chosen keeps its volume
  }

  // The flag byte goes unchanged to SetMicEnabled: 0 disables (mutes) the source.
  struct Case {
    uint8_t flag;
    bool muted;
  };
  for (const Case c : {Case{0, true}, Case{1, false}, Case{0, true}}) {
    SCOPED_TRACE(static_cast<int>(c.flag));
    uint8_t mute[sizeof(DeviceMuteBlock)] = {};
    AV_BLOCK_SET(DeviceMuteBlock, mute, mute, c.flag);
    Invoke(SERVICE_SET_MIC_MUTE, mute);
    EXPECT_EQ(AV_BLOCK_GET(DeviceMuteBlock, ok, mute), 1);
    uint8_t get[sizeof(DeviceMuteBlock)] = {};
    Invoke(SERVICE_GET_MIC_MUTE, get);
    EXPECT_EQ(AV_BLOCK_GET(DeviceMuteBlock, mute, get), c.muted ? 1 : 0);
    EXPECT_EQ(AV_BLOCK_GET(DeviceMuteBlock, ok, get), 1);
    bool serverMuted = !c.muted;
    ASSERT_TRUE(monitor->GetMute(&serverMuted));
    EXPECT_EQ(serverMuted, c.muted);
    bool otherMuted = true;
    ASSERT_TRUE(other->GetMute(&otherMuted));
    EXPECT_FALSE(otherMuted);
  }
}

// The server dies mid-call: both audio threads end along their failure paths, the services
// keep answering, and restarting the devices tells the host which direction failed.
TEST_F(PulseModuleTest, KilledServerEndsTheDevicesAndTheHostIsTold) {
  struct Case {
    const char* name;
    bool withVirtual;
    uint32_t eventParam2;  // EVENT_AV_AUDIO_DEVICE after the restart
  };
  const Case cases[] = {
      // The chosen sink is gone; playback falls back to the virtual speakers.
      {"virtual devices remain", true, 0},
      // Nothing is left to capture from.
      {"server only", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BringUp(c.withVirtual);
    SelectNullSinkAndMonitor();
    StartRoomAudio();
    ReceiveSpeaker();
    const std::shared_ptr<AudioInput> input = AudioInputEngine::Get();
    const std::shared_ptr<AudioOutput> output = AudioOutputEngine::Get();
    ASSERT_NE(input, nullptr);
    ASSERT_NE(output, nullptr);
    auto* playback = dynamic_cast<DXAudioOutput*>(output.get());
    ASSERT_NE(playback, nullptr);
    // Both directions run on the server: payloads leave and blocks are written.
    const uint64_t sentBefore = inproc_->SentCount();
    ASSERT_TRUE(WaitFor(
        [&] { return inproc_->SentCount() >= sentBefore + 3 && playback->blocksWritten() >= 10; },
        5000));

    LogCapture log;
    daemon_->Kill();
    ASSERT_TRUE(WaitFor([&] { return !input->IsRunning() && !output->IsRunning(); }, 5000))
        << "input running " << input->IsRunning() << ", output running " << output->IsRunning();
    EXPECT_TRUE(WaitFor(
        [&] {
          return log.Count("Lost DirectSound input device.") == 1 &&
                 log.Count("DXAudioOutputUser: GetCurrentPosition") +
                         log.CountPrefix("DXAudioOutput: Lock block ") ==
                     1;
        },
        2000));
    // The dead capture sends nothing more.
    const uint64_t sentAfter = inproc_->SentCount();
    Sleeper sleeper;
    Clock::Get().SleepFor(200, sleeper);
    EXPECT_EQ(inproc_->SentCount(), sentAfter);

    // The services still answer, each within the platform's operation deadline.
    IClock& clock = Clock::Get();
    const int64_t before = clock.NowMs();
    const auto [playbackLevel, captureLevel] = SoundLevels();
    EXPECT_GE(playbackLevel, 0);
    EXPECT_GE(captureLevel, 0);
    uint8_t volume[sizeof(VolumeGetBlock)] = {};
    EXPECT_EQ(Invoke(SERVICE_GET_MIC_VOLUME, volume), 0);
    uint8_t mute[sizeof(DeviceMuteBlock)] = {};
    EXPECT_EQ(Invoke(SERVICE_GET_MIC_MUTE, mute), 0);
    uint8_t player[sizeof(VolumeGetBlock)] = {};
    EXPECT_EQ(Invoke(SERVICE_GET_SYSPLAYER_VOLUME, player), 0);
    EXPECT_EQ(AV_BLOCK_GET(VolumeGetBlock, volume, player), -1);  // no device open
    EXPECT_FALSE(DeviceNames(false).empty());  // the listing was cached before
    EXPECT_LT(clock.NowMs() - before, 3000);

    // Restarting both threads (the sound check) reopens the chosen devices: they are gone.
    uint8_t check[sizeof(ChkSoundDeviceBlock)] = {1};
    Invoke(SERVICE_CHK_SOUND_DEVICE, check);
    std::vector<ModuleEvent> events;
    EXPECT_TRUE(WaitFor(
        [&] {
          Pump();
          events = host_.Events(EVENT_AV_AUDIO_DEVICE);
          return !events.empty();
        },
        5000));
    // Nothing more follows: the other direction opened (or failed) without an event.
    Clock::Get().SleepFor(200, sleeper);
    Pump();
    events = host_.Events(EVENT_AV_AUDIO_DEVICE);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].param1, 0u);
    EXPECT_EQ(events[0].param2, c.eventParam2);
    check[0] = 0;
    Invoke(SERVICE_CHK_SOUND_DEVICE, check);

    TearDown();
    platform_.reset();
    host_.Clear();
  }
}

// The sound check on the real server: the virtual tone microphone goes through the whole
// chain (encode, loopback queue, jitter buffer, decode, mix) into the null sink, where the
// sink's monitor hears it at the tone's own level.
TEST_F(PulseModuleTest, SoundCheckPlaysTheMicrophoneIntoTheNullSink) {
  BringUp();
  SelectDevices(kSink, pa::VirtualAudioPlatform::ToneCaptureId());
  std::unique_ptr<pa::ICaptureDevice> monitor = platform_->OpenCapture(&kMonitor);
  ASSERT_NE(monitor, nullptr);
  ASSERT_TRUE(monitor->Start());

  uint8_t check[sizeof(ChkSoundDeviceBlock)] = {1};
  Invoke(SERVICE_CHK_SOUND_DEVICE, check);
  const double expectedRms = pa::ToneSignal{}.peak / std::sqrt(2.0);
  constexpr size_t kFrame = CeltParams::kFrameSamples;
  std::vector<int16_t> left;
  uint32_t readOffset = 0;
  size_t steadyFrames = 0;
  size_t checkedFrames = 0;
  IClock& clock = Clock::Get();
  Sleeper sleeper;
  const int64_t start = clock.NowMs();
  while (steadyFrames < 40 && clock.NowMs() - start < 8000) {
    clock.SleepFor(10, sleeper);
    uint32_t capturePos = 0, readPos = 0;
    ASSERT_TRUE(monitor->GetCurrentPosition(&capturePos, &readPos));
    const uint32_t available = (readPos + pa::kRingBytes - readOffset) % pa::kRingBytes;
    if (available == 0) continue;
    std::vector<uint8_t> bytes(available);
    ASSERT_TRUE(monitor->Read(readOffset, available, bytes.data()));
    readOffset = readPos;
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
      left.push_back(pa::test::SampleAt(bytes, i / 2));
    }
    for (; (checkedFrames + 1) * kFrame <= left.size(); ++checkedFrames) {
      const double rms = Rms(left.data() + checkedFrames * kFrame, kFrame);
      steadyFrames = rms > 0.5 * expectedRms ? steadyFrames + 1 : 0;
    }
  }
  check[0] = 0;
  Invoke(SERVICE_CHK_SOUND_DEVICE, check);
  monitor->Close();
  ASSERT_GE(steadyFrames, 40u) << "the microphone was not heard in the null sink";

  const size_t end = checkedFrames * kFrame;
  const std::vector<int16_t> tail(left.begin() + static_cast<std::ptrdiff_t>(end - 25 * kFrame),
                                  left.begin() + static_cast<std::ptrdiff_t>(end));
  const double db = 20.0 * std::log10(Rms(tail.data(), tail.size()) / expectedRms);
  RecordProperty("level_error_db", std::to_string(db));
  EXPECT_NEAR(db, 0.0, 1.0);
  const double at1000 = PowerAt(tail, 1000.0);
  for (double neighbour : {500.0, 900.0, 1100.0, 2000.0}) {
    EXPECT_GT(at1000, 1000.0 * PowerAt(tail, neighbour)) << neighbour << " Hz";
  }
}

}  // namespace
