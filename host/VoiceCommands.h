// The host's voice: device choice, room audio for `avchat join --voice`, and the commands
// `avchat devices` and `avchat soundcheck`. Everything here runs on the host thread except
// RoomVoice's membership callbacks, which the relay library makes on its receive thread.
//
//   avchat devices [--module PATH]
//       loads the module and prints the playback and capture devices with their indexes,
//       marking the selected one, through the device services only.
//   avchat soundcheck [--seconds N] [device options] [--module PATH]
//       runs the loopback sound check (SERVICE_CHK_SOUND_DEVICE on, N seconds, default 5,
//       with a status line of levels, then off) without a room or relay, and prints the
//       result: exit 0 when sound came back to the speakers, 1 when it stayed silent.
//
// Device options (join --voice and soundcheck):
//   --capture N            capture device by index (SERVICE_SET_SOUND_DEVICE)
//   --tone HZ [--marks 1]  the virtual test-tone microphone at HZ (timing marks when 1)
//   --capture-wav FILE     the virtual WAV-file microphone playing FILE
//   --playback N           playback device by index
//   --playback-wav FILE    the virtual WAV-recorder speakers, recording into FILE
//   --event-log FILE       the file the virtual devices append their start times to
// The virtual devices' settings travel as AV_AUDIO_* environment variables, which the module
// reads when it creates its audio platform at load: PrepareVoiceEnvironment must run before
// ModuleHost::Load. An explicit index wins over the virtual device an option implies.
//
// Functions return process exit codes (0 success, 1 failure, 2 bad usage) or bool with a
// message for the user; nothing throws. SIGINT and SIGTERM end a running command cleanly.
#pragma once

#include "ModuleHost.h"

#include <Channel/RelayManger.h>
#include <Channel/RelayMembership.h>
#include <CommonDll/Mutex.h>
#include <CommonDll/ThreadAnnotations.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

using OptionMap = std::map<std::string, std::string>;

// Options that take no value ("--voice"); parsers store them with the value "1".
bool IsFlagOption(const std::string& name);

// "--name value" pairs (flags alone); false with a message on a stray or repeated word.
bool ParseOptionPairs(int argc, char** argv, OptionMap* options);

struct VoiceOptions {
  int captureIndex = -1;   // -1: not given
  int playbackIndex = -1;  // -1: not given
  std::string toneHz;      // empty: not given
  bool marks = false;
  std::string captureWav;
  std::string playbackWav;
  std::string eventLog;

  // The device option names, for usage checks.
  static bool IsDeviceOption(const std::string& name);
};

// Reads the device options of `options`; false with a message when a value is unusable
// (not a number, a missing file, a folder that cannot take the recording).
bool ParseVoiceOptions(const OptionMap& options, VoiceOptions* out, std::string* error);

// Sets the AV_AUDIO_* variables the options imply. Call before the module is loaded.
void PrepareVoiceEnvironment(const VoiceOptions& options);

// The device names the module lists (SERVICE_GET_SOUND_DEVICE_NUM and the name services),
// in index order.
std::vector<std::string> ListModuleDevices(ModuleHost& host, bool capture);

// Selects the devices the options name through SERVICE_SET_SOUND_DEVICE; false with a
// message for an index beyond the list or a virtual device the module does not list.
bool SelectVoiceDevices(ModuleHost& host, const VoiceOptions& options, std::string* error);

// Installs the SIGINT/SIGTERM handlers; StopRequested reports whether one arrived.
void InstallStopSignals();
bool StopRequested();

// One status line: rewritten in place on a terminal, "status ..." lines otherwise.
class StatusLine {
 public:
  StatusLine();
  void Show(const std::string& text);
  // Ends an in-place line so that the next output starts on a fresh line.
  void Finish();

 private:
  bool terminal_;
  bool open_ = false;
};

// Room audio for one joined room: starts it, plays every partner the relay reports, prints
// the module's audio events and a status line, and sums up at the end.
class RoomVoice final : public IRelayMembershipObserver {
 public:
  RoomVoice(ModuleHost& host, uint32_t room, uint32_t uin);

  // SERVICE_AV_AUDIO_START and SERVICE_AV_AUDIO_LOCAL (continue). Host thread.
  void Start();
  // Host thread, about every 100 ms after a pump: starts and stops partners, prints the
  // module's events, and refreshes the status line once a second.
  void Tick(int64_t nowMs);
  // Stops every partner and the room's audio; reads the last levels and the traffic first.
  // Call before the module is unloaded.
  void Stop();
  // "summary room=R uin=U sent=N received=M drops=D partners=U1,U2 output_level=L
  // input_level=L": the traffic and levels Stop read, and every partner played during the
  // run in order of first start (empty when none).
  std::string Summary() const;

  // IRelayMembershipObserver (relay receive thread): hands the Uins to the host thread.
  void OnRoomJoined(uint32_t roomId, uint8_t result, const uint32_t* members,
                    size_t count) override;
  void OnMemberJoined(uint32_t roomId, uint32_t uin) override;
  void OnMemberLeft(uint32_t roomId, uint32_t uin, uint8_t reason) override;
  void OnRoomLost(uint32_t roomId, uint8_t reason) override;

 private:
  struct Change {
    uint32_t uin;
    bool present;
  };
  void Queue(uint32_t roomId, uint32_t uin, bool present);
  void StartPartner(uint32_t uin);
  void StopPartner(uint32_t uin);
  void ReadLevels();
  void PrintEvents();

  ModuleHost& host_;
  const uint32_t room_;
  const uint32_t uin_;
  StatusLine status_;

  Mutex mutex_;
  std::vector<Change> changes_ GUARDED_BY(mutex_);  // from the relay thread, in order
  bool started_ = false;                   // host thread only, like the fields below
  std::map<uint32_t, uint8_t> playing_;    // partner -> logic id in force
  std::vector<uint32_t> partners_;         // every partner played, in order of first start
  int32_t outputLevel_ = 0;
  int32_t inputLevel_ = 0;
  RelayTrafficStats traffic_;
  int64_t nextStatusMs_ = 0;
  int64_t startMs_ = 0;
};

// argv[0] is the command name; defaultModule is used when --module is absent.
int RunDevicesCommand(int argc, char** argv, const std::string& defaultModule);
int RunSoundcheckCommand(int argc, char** argv, const std::string& defaultModule);
