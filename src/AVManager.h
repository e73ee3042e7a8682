// The facade between the service dispatch and the engine, the relay library and the
// engines behind them. It owns no data: one AVManager object exists between Initialize and
// the module's DestroyInstance, and its existence marks the module as initialised.
//
// Contract:
// - Only the host's thread calls the facade (Initialize, Destroy, the operations). The
//   facade holds no lock itself; the engine and the relay library lock inside.
// - Operations report success as bool and log one line each. None blocks on I/O.
// - Operations that reach the relay library log "_Assert: AVManager, <line>" and return
//   false when the relay library is not initialised (before Initialize or after teardown).
// - Initialize starts the engine (InitAVEngine) and the channel maintenance timer; teardown
//   stops cameras and room video, clears all room audio and remote speakers, closes every
//   logic channel (removing the timer) and ends the engine, in that order. Audio threads are
//   stopped only with no engine lock held.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class AVManager {
 public:
  // Logs; creates the facade when it does not exist yet. A second call only logs.
  static void Initialize();
  // Runs the facade's teardown and frees it; does nothing when there is none.
  static void Destroy();
  // The facade, or null when the module is not initialised.
  static AVManager* Instance();

  // Called after each event drain: consumes the engine's pending camera stop.
  void OperateVideoEngine();

  // ---- Relay link ----
  // Logs and registers the room as a UDP channel of the relay library.
  static bool StartRoomConn(uint32_t roomId);
  // Logs and unregisters the room's UDP channel (leaving the room).
  static bool CloseRoomConn(int32_t roomId);

  // ---- Local audio ----
  static void PauseLocalAudio(int32_t roomId);
  static void ContinueLocalAudio(int32_t roomId);
  // Registers the room's outgoing audio (paused) and starts the audio threads.
  static bool StartRoomAudio(int32_t roomId, uint8_t logicId);
  static bool CloseRoomAudio(int32_t roomId, uint8_t logicId);
  // The room's outgoing audio, its remote speakers and its sound-mute entry.
  static bool ClearRoomAudio(int32_t roomId);

  // ---- Remote speakers ----
  // Creates an AudioChannel, registers it with the relay library under `channelKey` (the
  // relay may change `logicId`, which is written back), adds it to the channel registry and
  // adds the speaker's remote audio output. False (with line 273 or 279) on refusal.
  static bool RecvRoomAudioOpp(int64_t channelKey, int32_t roomId, int32_t uin,
                               uint8_t* logicId);
  // Asks the (room, logic id) channel to close (the maintenance pass unregisters it) and
  // removes the speaker's remote audio output.
  static void StopRoomAudioOpp(int32_t roomId, int32_t uin, uint8_t logicId);
  static void PauseRemoteAudio(int32_t roomId, int32_t uin);
  static void ContinueRemoteAudio(int32_t roomId, int32_t uin);

  // ---- Sound devices ----
  // -1 leaves a direction unchanged. Returns true.
  static bool SetAudioDevice(int32_t inputIndex, int32_t outputIndex);
  static bool GetSoundDeviceNum(int32_t* playoutCount, int32_t* recordCount);
  // False when the index is outside the list.
  static bool GetRecordDeviceName(int32_t index, std::u16string* name);
  static bool GetPlayoutDeviceName(int32_t index, std::u16string* name);
  // record != 0: capture devices, else playback devices; at most 10 names, in list order.
  static std::vector<std::u16string> GetAudioDeviceList(bool record);

  // ---- Audio settings ----
  // The room's playback volume on the 0..255 scale: its entry (1.0 when none) x 255 in
  // double precision, truncated toward zero.
  static int32_t GetSpeakerRoomVolume(int32_t roomId);
  // The room's playback volume = volume / 255 as a 32-bit float, inserting the room.
  static void SetSpeakerRoomVolume(int32_t roomId, uint32_t volume);

  // Assertion lines of the facade's own checks (source name "AVManager").
  static constexpr int kLineStartConnNoRelay = 140;
  static constexpr int kLineCloseConnNoRelay = 174;
  static constexpr int kLineAudioChannelRefused = 273;
  static constexpr int kLineAudioChannelDuplicate = 279;
  static constexpr size_t kDeviceListSlots = 10;

 private:
  AVManager();
  ~AVManager();
  AVManager(const AVManager&) = delete;
  AVManager& operator=(const AVManager&) = delete;
};
