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
#pragma once

#include <cstdint>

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

  // ---- Audio settings ----
  // The room's playback volume on the 0..255 scale: its entry (1.0 when none) x 255 in
  // double precision, truncated toward zero.
  static int32_t GetSpeakerRoomVolume(int32_t roomId);
  // The room's playback volume = volume / 255 as a 32-bit float, inserting the room.
  static void SetSpeakerRoomVolume(int32_t roomId, uint32_t volume);

  // Assertion lines of the facade's own checks (source name "AVManager").
  static constexpr int kLineStartConnNoRelay = 140;
  static constexpr int kLineCloseConnNoRelay = 174;

 private:
  AVManager();
  ~AVManager();
  AVManager(const AVManager&) = delete;
  AVManager& operator=(const AVManager&) = delete;
};
