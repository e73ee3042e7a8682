// The audio output: the playback side of the audio pipeline. One output exists (held by the
// global audio state); its back end (DXAudioOutput) runs the playback thread and asks the
// mixer for one 20 ms frame at a time. The mixer owns one playback source per remote
// speaker, keyed by the speaker's record; the frame intake acceptPayload finds or creates
// the speaker's AudioOutputSpeech and queues the received frames in its jitter buffer.
//
// Contract:
// - mixFrame runs on the playback thread; acceptPayload on the relay receive thread (or, for
//   the loopback test, inside a source's fillFrame on the playback thread); removeUser on
//   the host thread, inside mixFrame or inside acceptPayload. All of them hold `lock`, which
//   is re-entrant. Lock order: registry lock (released first), then `lock`, then a source's
//   own lock; the audio state's lock is a leaf taken under `lock` for the room volume.
// - acceptPayload may wait (in steps of 50 ms, holding `lock`) while the back end is opening
//   its device; nothing else here blocks. mixFrame does not allocate in steady state.
// - The format fields are written by the back end's thread before prepareMixer and read by
//   the others through atomics.
// - The player volume and mute operations are the back end's; they run on the host thread.
#pragma once

#include "Audio/RemoteAudioOutput.h"

#include <CommonDll/BaseThread.h>
#include <CommonDll/Mutex.h>
#include <CommonDll/ThreadAnnotations.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

// A playback source of the mixer.
class AudioOutputUser {
 public:
  virtual ~AudioOutputUser() = default;
  // Makes `buffer` hold n new values (one interleaved stereo frame when n = 1920); false
  // when the source has finished.
  virtual bool fillFrame(uint32_t n) = 0;

  std::u16string name;
  std::vector<int16_t> buffer;
  uint32_t capacity = 0;  // values in `buffer`
  uint32_t uin = 0;       // copied from the record by the mixer
  uint32_t room = 0;
};

class AudioOutputSpeech;

class AudioOutput : public BaseThread {
 public:
  AudioOutput();
  ~AudioOutput() override;

  // Removes and destroys `user` when it is in the map.
  virtual void removeUser(AudioOutputUser* user);
  // Back end: player volume 0..255, and -1 when unknown.
  virtual void setPlayerVolume(int level) = 0;
  virtual int getPlayerVolume() = 0;
  // Back end: the speakers line of the system (true when the control answered).
  virtual bool setPlayerMute(bool mute) = 0;
  virtual bool getPlayerMute(bool* mute) = 0;

  // After the back end has set frequency, channels and sampleFormat.
  void prepareMixer();
  // Fills `out` with n values (frameSize x channels); false when no source was mixed.
  bool mixFrame(int16_t* out, uint32_t n);
  // Queues one payload's frame entries for the speaker of `record`. `data` is the header
  // byte (target bits) followed by the frame entries.
  void acceptPayload(const RemoteAudioOutputPtr& record, std::span<const uint8_t> data,
                     uint32_t sequence, int codecType);

  // Puts `user` into the map under `record`, replacing (and destroying) any source there.
  void addUser(const RemoteAudioOutputPtr& record, std::unique_ptr<AudioOutputUser> user);
  // The source stored under `record`, or null. The pointer is valid while `lock` is held.
  AudioOutputUser* findUser(const RemoteAudioOutput* record);
  // Removes the source stored under `record`, if any.
  void removeUserOf(const RemoteAudioOutput* record);
  size_t userCount();

  std::atomic<int> sampleFormat{1};  // 0 = 16-bit samples (the back end always sets 0)
  std::atomic<bool> running{false};   // set by the back end's constructor
  const int frameSize = 960;          // samples per channel per mix
  std::atomic<int> frequency{0};      // 0 until the device is open, then 48000
  std::atomic<int> channels{0};
  std::atomic<int> sampleBytes{0};
  std::atomic<int> level{0};          // output level meter (written by the back end)

  Mutex lock;

 private:
  // Sources ordered by room, then Uin, then record identity: a stable order.
  struct RecordOrder {
    bool operator()(const RemoteAudioOutputPtr& a, const RemoteAudioOutputPtr& b) const;
  };
  using UserMap = std::map<RemoteAudioOutputPtr, std::unique_ptr<AudioOutputUser>, RecordOrder>;
  UserMap::iterator findEntry(const RemoteAudioOutput* record) REQUIRES(lock);

  UserMap users GUARDED_BY(lock);
  // Scratch lists of one mix, kept to avoid allocating on the playback thread.
  std::vector<AudioOutputUser*> active_ GUARDED_BY(lock);
  std::vector<AudioOutputUser*> finished_ GUARDED_BY(lock);
};

// The engine's handle on the one audio output. Host thread (Start, Stop) and any thread
// (the queries).
namespace AudioOutputEngine {
// Creates the audio state (running the deferred back-end start-up) when it does not exist
// and marks the output side initialised.
void Init();
// False when not initialised; otherwise creates the output when none exists, starts its
// thread, marks it started and returns true.
bool Start();
bool IsStarted();
bool IsInitialized();
// Stops the output thread (StopAndWaitForThread) and clears the started flag. The caller
// holds none of the audio locks.
void Stop();
// Clears the started flag only.
void MarkStopped();
// Creates the output when none exists (without starting it); its level capped at 255, or 0
// when no output can be created.
int GetOutputLevel();
// The output, or null when none exists.
std::shared_ptr<AudioOutput> Get();
// The output, created through the back-end registry when none exists (null when no back end
// creates one).
std::shared_ptr<AudioOutput> GetOrCreate();
// Forgets the initialised and started flags (module teardown and tests).
void Reset();
}  // namespace AudioOutputEngine
