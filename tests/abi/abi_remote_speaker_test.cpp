// An independent host hears a remote speaker: it loads libAVModule.so with dlopen, uses the
// virtual devices through the AV_AUDIO_* environment (the playback WAV recorder), joins a
// room on the in-process relay, adds a remote member and speaks for it with audio packets
// it encodes and frames itself from the wire format, then reads the recording back. It also
// reads back the volume, mute, level and device services. Only the public headers of the
// module and the relay library, plus libopus, are used here.
#include <avmodule/Module.h>
#include <avmodule/ServiceBlocks.h>
#include <avmodule/ServiceIds.h>

#include <Channel/InProcessRelay.h>
#include <Channel/RelayManger.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "signal_measure.h"
#include <opus/opus_custom.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace avmodule;
using Clock = std::chrono::steady_clock;

constexpr int32_t kRoom = 11;
constexpr int32_t kSpeaker = 4242;
constexpr int kRate = 48000;
constexpr int kFrameSamples = 960;  // 20 ms per channel
constexpr int kFramesPerPayload = 3;
constexpr int kBitRate = 56000;
constexpr double kToneHz = 1000.0;
constexpr int kTonePeak = 8192;

// ---- The wire format, rebuilt from its description ----

// Variable-length unsigned integer of the payload (the shortest form).
void PutVarUInt(std::vector<uint8_t>& out, uint32_t v) {
  if (v < 0x80) {
    out.push_back(static_cast<uint8_t>(v));
  } else if (v < 0x4000) {
    out.push_back(static_cast<uint8_t>(0x80 | (v >> 8)));
    out.push_back(static_cast<uint8_t>(v & 0xFF));
  } else {
    out.push_back(static_cast<uint8_t>(0xC0 | (v >> 16)));  // enough for this test's range
    out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
    out.push_back(static_cast<uint8_t>(v & 0xFF));
  }
}

void PutBigEndian(std::vector<uint8_t>& out, uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Payload: header byte (codec 0 = CELT in bits 7-5, target 0), the first frame's sequence
// number, then one length byte + encoded bytes per frame. Packet: the 6-byte header (magic
// 0xA7, version 1, type 1 and body length big-endian), then the payload's length as a
// big-endian u32 and the payload.
std::vector<uint8_t> AudioPacketBytes(uint32_t sequence,
                                      const std::vector<std::vector<uint8_t>>& frames) {
  std::vector<uint8_t> payload{0x00};
  PutVarUInt(payload, sequence);
  for (const std::vector<uint8_t>& f : frames) {
    payload.push_back(static_cast<uint8_t>(f.size()));
    payload.insert(payload.end(), f.begin(), f.end());
  }
  std::vector<uint8_t> packet{0xA7, 0x01};
  PutBigEndian(packet, 1, 2);
  PutBigEndian(packet, static_cast<uint32_t>(4 + payload.size()), 2);
  PutBigEndian(packet, static_cast<uint32_t>(payload.size()), 4);
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

// The speaker's microphone: a stereo tone encoded as the module encodes (48 kHz, 960-sample
// frames, constant bit rate, no inter-frame prediction).
class ToneEncoder {
 public:
  ToneEncoder() {
    int error = 0;
    mode_ = opus_custom_mode_create(kRate, kFrameSamples, &error);
    if (mode_ != nullptr) encoder_ = opus_custom_encoder_create(mode_, 2, &error);
    if (encoder_ != nullptr) {
      opus_custom_encoder_ctl(encoder_, OPUS_SET_VBR(0));
      opus_custom_encoder_ctl(encoder_, OPUS_SET_PREDICTION_DISABLED(1));
      opus_custom_encoder_ctl(encoder_, OPUS_SET_BITRATE(kBitRate));
    }
  }
  ~ToneEncoder() {
    if (encoder_ != nullptr) opus_custom_encoder_destroy(encoder_);
    if (mode_ != nullptr) opus_custom_mode_destroy(mode_);
  }
  bool ok() const { return encoder_ != nullptr; }

  std::vector<uint8_t> NextFrame() {
    std::vector<opus_int16> pcm(2 * kFrameSamples);
    for (int i = 0; i < kFrameSamples; ++i, ++n_) {
      const double t = static_cast<double>(n_) / kRate;
      const auto v = static_cast<opus_int16>(
          std::lround(kTonePeak * std::sin(2.0 * std::numbers::pi * kToneHz * t)));
      pcm[2 * i] = v;
      pcm[2 * i + 1] = v;
    }
    std::vector<uint8_t> out(kBitRate / 8 / 50);  // 140 bytes per 20 ms at constant rate
    const int bytes = opus_custom_encode(encoder_, pcm.data(), kFrameSamples, out.data(),
                                         static_cast<int>(out.size()));
    out.resize(bytes > 0 ? static_cast<size_t>(bytes) : 0);
    return out;
  }

 private:
  OpusCustomMode* mode_ = nullptr;
  OpusCustomEncoder* encoder_ = nullptr;
  uint64_t n_ = 0;
};

// ---- Reading the recording: the left channel of a 16-bit PCM WAV file ----

uint32_t Le32(const std::string& b, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

std::vector<double> ReadLeftChannel(const std::string& path, int* channels, uint32_t* rate) {
  std::ifstream file(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<double> left;
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
    return left;
  }
  size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const uint32_t size = Le32(bytes, at + 4);
    if (bytes.compare(at, 4, "fmt ") == 0 && at + 16 <= bytes.size()) {
      uint16_t ch = 0;
      std::memcpy(&ch, bytes.data() + at + 10, 2);
      *channels = ch;
      *rate = Le32(bytes, at + 12);
    } else if (bytes.compare(at, 4, "data") == 0) {
      const size_t end = std::min<size_t>(bytes.size(), at + 8 + size);
      const size_t frameBytes = 2u * static_cast<size_t>(*channels > 0 ? *channels : 1);
      for (size_t i = at + 8; i + frameBytes <= end; i += frameBytes) {
        int16_t v = 0;
        std::memcpy(&v, bytes.data() + i, 2);
        left.push_back(v);
      }
      return left;
    }
    at += 8 + size + (size & 1);
  }
  return left;
}

using signal_measure::Goertzel;
using signal_measure::Rms;

class NullHost : public IModuleManager {
 public:
  void DeliverEvent(ModuleEvent*) override {}
};

std::u16string NameAt(const uint8_t* slot) {
  std::u16string name;
  for (size_t i = 0; i < kNameUnits; ++i) {
    char16_t c = 0;
    std::memcpy(&c, slot + 2 * i, 2);
    if (c == 0) break;
    name.push_back(c);
  }
  return name;
}

class RemoteSpeakerHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recordPath_ = ::testing::TempDir() + "abi_remote_speaker_" + std::to_string(::getpid()) +
                  ".wav";
    // The virtual devices only: no sound server is asked. The settings are read when the
    // module builds its device platform, so they are in place before it is loaded.
    for (const char* name : kEnvironment) saved_.emplace_back(name, getenv(name));
    setenv("PULSE_SERVER", "unix:/nonexistent/av-test-no-server", 1);
    setenv("AV_AUDIO_PLAYBACK_WAV", recordPath_.c_str(), 1);
    unsetenv("AV_AUDIO_CAPTURE_WAV");
    library_ = dlopen(AV_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << dlerror();
    auto getModule = reinterpret_cast<GetModuleFunction>(dlsym(library_, "GetModule"));
    releaseModule_ = reinterpret_cast<ReleaseModuleFunction>(dlsym(library_, "ReleaseModule"));
    ASSERT_NE(getModule, nullptr);
    ASSERT_NE(releaseModule_, nullptr);
    module_ = getModule();
    ASSERT_NE(module_, nullptr);
    module_->Initialize(&host_);
  }

  void TearDown() override {
    Unload();
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name, value->c_str(), 1);
      } else {
        unsetenv(name);
      }
    }
    std::remove(recordPath_.c_str());
  }

  // Ends the module (its playback device finalises the recording) and unloads it.
  void Unload() {
    if (library_ == nullptr) return;
    if (module_ != nullptr) module_->DestroyInstance();
    module_ = nullptr;
    releaseModule_();
    dlclose(library_);
    library_ = nullptr;
    void* still = dlopen(AV_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(still, nullptr) << "the module stays loaded after dlclose";
    if (still != nullptr) dlclose(still);
  }

  int32_t Invoke(uint32_t service, uint8_t* block) { return module_->Invoke(service, block); }

  static constexpr const char* kEnvironment[] = {"PULSE_SERVER", "AV_AUDIO_PLAYBACK_WAV",
                                                 "AV_AUDIO_CAPTURE_WAV"};
  // Each variable's value before the test (none when it was unset).
  struct SavedVariable {
    SavedVariable(const char* n, const char* v) : name(n) {
      if (v != nullptr) value = v;
    }
    const char* name;
    std::optional<std::string> value;
  };
  std::vector<SavedVariable> saved_;
  void* library_ = nullptr;
  ReleaseModuleFunction releaseModule_ = nullptr;
  IModule* module_ = nullptr;
  NullHost host_;
  std::string recordPath_;
};

TEST_F(RemoteSpeakerHostTest, ARemoteMembersToneIsPlayedAndTheAudioServicesReadBack) {
  ToneEncoder encoder;
  ASSERT_TRUE(encoder.ok());
  auto* relay = dynamic_cast<InProcessRelay*>(RelayManger::Instance()->Backend());
  ASSERT_NE(relay, nullptr) << "the default relay back end is the in-process one";

  uint8_t conn[sizeof(RelayConnBlock)] = {};
  AV_BLOCK_SET(RelayConnBlock, roomId, conn, static_cast<uint32_t>(kRoom));
  Invoke(SERVICE_AV_RELAY_CONN, conn);
  uint8_t start[sizeof(RoomAudioBlock)] = {};
  AV_BLOCK_SET(RoomAudioBlock, roomId, start, kRoom);
  AV_BLOCK_SET(RoomAudioBlock, logicId, start, uint8_t{1});
  Invoke(SERVICE_AV_AUDIO_START, start);
  relay->AddRemoteMember(kRoom, kSpeaker);
  uint8_t opp[sizeof(AudioOppStartBlock)] = {};
  AV_BLOCK_SET(AudioOppStartBlock, channelKey, opp, int64_t{77});
  AV_BLOCK_SET(AudioOppStartBlock, roomId, opp, kRoom);
  AV_BLOCK_SET(AudioOppStartBlock, uin, opp, kSpeaker);
  AV_BLOCK_SET(AudioOppStartBlock, logicId, opp, uint8_t{3});
  ASSERT_EQ(Invoke(SERVICE_AV_AUDIO_OPP_START, opp), 0);
  relay->WaitIdle();

  // 1.8 s of speech, one payload of three frames every 60 ms, paced on real time. The
  // playback level is read while it plays.
  int32_t playbackLevel = 0;
  const auto t0 = Clock::now();
  constexpr int kPayloads = 30;
  for (int j = 0; j < kPayloads; ++j) {
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(60 * j));
    std::vector<std::vector<uint8_t>> frames;
    for (int f = 0; f < kFramesPerPayload; ++f) frames.push_back(encoder.NextFrame());
    const std::vector<uint8_t> packet =
        AudioPacketBytes(static_cast<uint32_t>(j * kFramesPerPayload), frames);
    ASSERT_TRUE(relay->InjectFromRemote(kRoom, kSpeaker, true, packet.data(), packet.size()));
    if (j >= 15) {
      uint8_t level[sizeof(SoundLevelBlock)] = {};
      Invoke(SERVICE_GET_SOUND_LEVEL, level);
      playbackLevel = std::max(playbackLevel, AV_BLOCK_GET(SoundLevelBlock, playbackLevel, level));
    }
  }
  // The meter: the mean |sample| of a 20 ms block on 0..255 x 20, about 405 for this tone,
  // reported as at most 255.
  EXPECT_GT(playbackLevel, 100);

  // ---- Volumes, set and read back (levels 0..255) ----
  {
    uint8_t set[sizeof(RoomVolumeSetBlock)] = {};
    AV_BLOCK_SET(RoomVolumeSetBlock, roomId, set, kRoom);
    AV_BLOCK_SET(RoomVolumeSetBlock, volume, set, 200);
    Invoke(SERVICE_SET_SPEAKER_VOLUME, set);
    uint8_t get[sizeof(VolumeGetBlock)] = {};
    Invoke(SERVICE_GET_SPEAKER_VOLUME, get);
    EXPECT_EQ(AV_BLOCK_GET(VolumeGetBlock, volume, get), 200);
    AV_BLOCK_SET(RoomVolumeSetBlock, volume, set, 255);
    Invoke(SERVICE_SET_SPEAKER_VOLUME, set);
  }
  {
    uint8_t set[sizeof(SpeakerRoomVolumeSetBlock)] = {};
    AV_BLOCK_SET(SpeakerRoomVolumeSetBlock, roomId, set, kRoom);
    AV_BLOCK_SET(SpeakerRoomVolumeSetBlock, volume, set, 100u);
    Invoke(SERVICE_SET_SPEAKER_ROOM_VOLUME, set);
    uint8_t get[sizeof(SpeakerRoomVolumeGetBlock)] = {};
    AV_BLOCK_SET(SpeakerRoomVolumeGetBlock, roomId, get, kRoom);
    Invoke(SERVICE_GET_SPEAKER_ROOM_VOLUME, get);
    EXPECT_EQ(AV_BLOCK_GET(SpeakerRoomVolumeGetBlock, volume, get), 100);
    AV_BLOCK_SET(SpeakerRoomVolumeGetBlock, roomId, get, kRoom + 1);  // no entry: full level
    Invoke(SERVICE_GET_SPEAKER_ROOM_VOLUME, get);
    EXPECT_EQ(AV_BLOCK_GET(SpeakerRoomVolumeGetBlock, volume, get), 255);
  }
  {
    uint8_t all[sizeof(RoomAllVolumeBlock)] = {};
    AV_BLOCK_SET(RoomAllVolumeBlock, volume, all, 128);
    Invoke(SERVICE_SET_ROOM_ALL_VOLUME, all);
    uint8_t get[sizeof(RoomAllVolumeBlock)] = {};
    Invoke(SERVICE_GET_ROOM_ALL_VOLUME, get);
    EXPECT_EQ(AV_BLOCK_GET(RoomAllVolumeBlock, volume, get), 128);
  }
  {
    // The microphone control of the virtual capture device (0..255).
    uint8_t set[sizeof(RoomVolumeSetBlock)] = {};
    AV_BLOCK_SET(RoomVolumeSetBlock, roomId, set, kRoom);
    AV_BLOCK_SET(RoomVolumeSetBlock, volume, set, 77);
    Invoke(SERVICE_SET_MIC_VOLUME, set);
    uint8_t get[sizeof(VolumeGetBlock)] = {};
    Invoke(SERVICE_GET_MIC_VOLUME, get);
    EXPECT_EQ(AV_BLOCK_GET(VolumeGetBlock, volume, get), 77);
  }

  // ---- Mutes ----
  // The microphone flag is an "enabled" flag: 0 mutes, 1 unmutes.
  for (const auto& [flag, muted] :
       {std::pair{uint8_t{0}, uint8_t{1}}, std::pair{uint8_t{1}, uint8_t{0}}}) {
    uint8_t set[sizeof(DeviceMuteBlock)] = {};
    AV_BLOCK_SET(DeviceMuteBlock, mute, set, flag);
    Invoke(SERVICE_SET_MIC_MUTE, set);
    EXPECT_EQ(AV_BLOCK_GET(DeviceMuteBlock, ok, set), 1);
    uint8_t get[sizeof(DeviceMuteBlock)] = {};
    Invoke(SERVICE_GET_MIC_MUTE, get);
    EXPECT_EQ(AV_BLOCK_GET(DeviceMuteBlock, mute, get), muted) << "flag " << int{flag};
    EXPECT_EQ(AV_BLOCK_GET(DeviceMuteBlock, ok, get), 1);
  }
  for (uint8_t mute : {uint8_t{1}, uint8_t{0}}) {
    uint8_t set[sizeof(DeviceMuteBlock)] = {};
    AV_BLOCK_SET(DeviceMuteBlock, mute, set, mute);
    Invoke(SERVICE_SET_PLAYER_MUTE, set);
    EXPECT_EQ(AV_BLOCK_GET(DeviceMuteBlock, ok, set), 1);
    uint8_t get[sizeof(DeviceMuteBlock)] = {};
    Invoke(SERVICE_GET_PLAYER_MUTE, get);
    EXPECT_EQ(AV_BLOCK_GET(DeviceMuteBlock, mute, get), mute);
    EXPECT_EQ(AV_BLOCK_GET(DeviceMuteBlock, ok, get), 1);
  }

  // ---- Devices: the tone microphone and the WAV recorder ----
  uint8_t count[sizeof(SoundDeviceNumBlock)] = {};
  Invoke(SERVICE_GET_SOUND_DEVICE_NUM, count);
  EXPECT_EQ(AV_BLOCK_GET(SoundDeviceNumBlock, playoutCount, count), 1);
  EXPECT_EQ(AV_BLOCK_GET(SoundDeviceNumBlock, recordCount, count), 1);
  for (auto [service, expected] :
       {std::pair{SERVICE_GET_RECORD_DEVICE_NAME, u"Virtual microphone (test tone)"},
        std::pair{SERVICE_GET_PLAYOUT_DEVICE_NAME, u"Virtual speakers (WAV recorder)"}}) {
    uint8_t name[sizeof(DeviceNameBlock)] = {};
    AV_BLOCK_SET(DeviceNameBlock, index, name, 0);
    EXPECT_EQ(Invoke(service, name), 0);
    EXPECT_EQ(NameAt(name + offsetof(DeviceNameBlock, name)), std::u16string(expected));
  }
  for (auto [record, expected] : {std::pair{uint8_t{1}, u"Virtual microphone (test tone)"},
                                  std::pair{uint8_t{0}, u"Virtual speakers (WAV recorder)"}}) {
    std::vector<uint8_t> list(sizeof(AudioDeviceListBlock), 0);
    AV_BLOCK_SET(AudioDeviceListBlock, recordDevices, list.data(), record);
    Invoke(SERVICE_GET_AUDIO_DEVICE_LIST, list.data());
    EXPECT_EQ(AV_BLOCK_GET(AudioDeviceListBlock, count, list.data()), 1);
    EXPECT_EQ(NameAt(list.data() + offsetof(AudioDeviceListBlock, names)),
              std::u16string(expected));
  }

  Unload();

  // ---- The recording holds the speaker's tone ----
  int channels = 0;
  uint32_t rate = 0;
  const std::vector<double> out = ReadLeftChannel(recordPath_, &channels, &rate);
  EXPECT_EQ(channels, 2);
  EXPECT_EQ(rate, static_cast<uint32_t>(kRate));
  // 20 ms blocks at the tone's level (peak / sqrt 2, within 1 dB); real-time scheduling may
  // cost a block here and there, so the blocks are counted, not required back to back.
  const size_t block = kRate / 50;
  const double toneRms = kTonePeak / std::numbers::sqrt2;
  std::vector<size_t> toneBlocks;
  for (size_t at = 0; at + block <= out.size(); at += block) {
    const double db = 20.0 * std::log10(std::max(Rms(out, at, at + block), 1e-9) / toneRms);
    if (std::abs(db) <= 1.0) toneBlocks.push_back(at);
  }
  ASSERT_GE(toneBlocks.size(), 40u) << "of " << out.size() / block << " blocks";
  double atTone = 0.0;
  double nearby = 0.0;
  for (size_t at : toneBlocks) {
    atTone += Goertzel(out, at, at + block, kToneHz);
    for (double hz : {kToneHz / 2, kToneHz * 2}) nearby += Goertzel(out, at, at + block, hz);
  }
  EXPECT_GT(atTone, 1000.0 * nearby);
}

}  // namespace
