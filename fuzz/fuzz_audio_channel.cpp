// Fuzz target: the receive path of an AudioChannel, from arbitrary packet bytes to played
// frames. The bytes go to OnRecv of a room's channel whose remote speaker is registered and
// whose output (a device-less mixer) is installed, so a packet that parses reaches the
// payload header, the loss statistics, the intake into the speaker's jitter buffer, and the
// mixes that follow take the packet out of the buffer, walk its frame entries and decode them.
// Invariants: the channel stays open, the speaker's last sequence changes exactly when the
// packet and the payload header are accepted (then it is the payload's sequence), and a
// speaker exists exactly when an accepted CELT payload's entries fit the intake. Every input
// starts from no speaker, so the runs do not depend on each other.
#include "AVChannelMgr.h"
#include "Audio/AudioOutput.h"
#include "Audio/AudioPayload.h"
#include "Audio/AudioState.h"
#include "Audio/RemoteAudioOutput.h"
#include "AudioChannel.h"
#include "AudioPacket.h"
#include "FuzzCheck.h"

#include <CommonDll/Mutex.h>
#include <CommonDll/Packet.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

constexpr uint32_t kRoom = 5100;
constexpr uint32_t kUin = 77;
constexpr uint32_t kValues = 1920;  // one 20 ms stereo frame
constexpr int kMixes = 8;           // enough to drain a payload of several frames
constexpr uint32_t kNoSequence = 0xFFFFFFFFu;  // what the record holds before each input

class FuzzOutput final : public AudioOutput {
 public:
  FuzzOutput() {
    sampleFormat = 0;
    frequency = 48000;
    channels = 2;
    sampleBytes = 2;
  }
  ~FuzzOutput() override { StopAndWaitForThread(); }
  void setPlayerVolume(int) override {}
  int getPlayerVolume() override { return -1; }
  bool setPlayerMute(bool) override { return false; }
  bool getPlayerMute(bool*) override { return false; }

 protected:
  void Run() override {}
};

struct Rig {
  Rig() : output(std::make_shared<FuzzOutput>()) {
    AudioState& state = AudioState::Get();
    {
      MutexLocker guard(&state.lock);
      state.output = output;
    }
    record = RemoteAudioRegistry::Add(static_cast<int32_t>(kRoom), static_cast<int32_t>(kUin));
    channel = ChannelRef::Adopt(new AudioChannel(kRoom, kUin, 1));
  }
  std::shared_ptr<FuzzOutput> output;
  RemoteAudioOutputPtr record;
  ChannelRef channel;
};

Rig& TheRig() {
  static Rig* rig = new Rig();  // lives for the process: the target has no teardown hook
  return *rig;
}

// What the receive step must do with these bytes.
struct Expected {
  bool accepted = false;     // the packet and the payload header pass: the sequence is recorded
  uint32_t sequence = 0;
  bool makesSpeaker = false;  // a CELT payload whose entries fit the intake's buffer
};

Expected Expect(const uint8_t* data, size_t size) {
  Expected expected;
  Packet bytes(-1, 0);
  AudioPacket packet;
  if (size > Packet::kMaxSize || !bytes.Attach(data, static_cast<uint32_t>(size)) ||
      packet.parserPacket(&bytes) == 0) {
    return expected;
  }
  if (packet.Type() != AudioPacket::kType && packet.Type() != AudioPacket::kTypeAlternate) {
    return expected;
  }
  AudioPayload::PayloadHeader header;
  if (packet.PayloadLength() == 0 ||
      !AudioPayload::ReadPayloadHeader(packet.Payload(), packet.PayloadLength(), &header) ||
      header.codecType > 1) {
    return expected;
  }
  expected.accepted = true;
  expected.sequence = header.sequence;
  expected.makesSpeaker = header.codecType == AudioPayload::kCodecCelt &&
                          packet.PayloadLength() - header.entriesOffset < AudioPayload::kMaxPayloadBytes + 1;
  return expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Rig& rig = TheRig();
  rig.output->removeUserOf(rig.record.get());
  rig.record->lastSequence.store(kNoSequence);
  rig.record->availablePeak.store(0.0f);
  rig.record->levelPeak.store(0.0f);
  rig.record->levelFloor.store(0.0f);

  const Expected expected = Expect(data, size);
  rig.channel->OnRecv(data, static_cast<uint32_t>(size));

  FUZZ_CHECK(!rig.channel->Closed());
  FUZZ_CHECK(rig.record->lastSequence.load() ==
             (expected.accepted ? expected.sequence : kNoSequence));
  FUZZ_CHECK(rig.output->userCount() == (expected.makesSpeaker ? 1u : 0u));

  std::array<int16_t, kValues> out{};
  for (int i = 0; i < kMixes; ++i) rig.output->mixFrame(out.data(), kValues);
  FUZZ_CHECK(rig.output->userCount() <= 1);
  return 0;
}
