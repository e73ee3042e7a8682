// The engine's one process-wide object: which rooms the local audio goes to and whether
// each is paused, the relay logic ids in use for outgoing audio, which rooms' incoming audio
// is muted (per room and for all rooms), the local preview windows of each room, and the
// camera stop left for the host thread.
//
// Contract:
// - Instance() is a static object: constructed when the module is loaded (logs its
//   constructor line) and destroyed when it is unloaded.
// - The host's thread calls every operation here. The audio capture thread, the relay
//   library's receive threads, the mixer thread and the video capture step read the audio
//   tables under the audio lock.
// - Locks: the video lock (`m_videoLock`) before the camera capture lock before the audio
//   lock (`m_audioLock`); no other lock of the engine is taken while the audio lock is
//   held. Both are the support library's re-entrant Mutex. No operation here blocks on I/O;
//   capture and playback are stopped only after the audio lock has been released.
// - Operations on a room that is not registered do nothing beyond their log line.
#pragma once

#include <CommonDll/Mutex.h>
#include <CommonDll/ThreadAnnotations.h>

#include <avmodule/Module.h>

#include <cstdint>
#include <map>
#include <vector>

class AVEngine {
 public:
  static AVEngine& Instance();

  AVEngine();
  ~AVEngine();
  AVEngine(const AVEngine&) = delete;
  AVEngine& operator=(const AVEngine&) = delete;

  // ---- Local audio per room ----
  // Paused = true when the room is registered.
  void PauseRoomAudio(int32_t roomId) EXCLUDES(m_audioLock);
  // Paused = false when the room is registered.
  void ContinueRoomAudio(int32_t roomId) EXCLUDES(m_audioLock);
  // The room's paused flag; false when the room is not registered.
  bool IsRoomAudioPaused(int32_t roomId) EXCLUDES(m_audioLock);
  // When the room is registered: speakerVolume of AudioState = volume / 255.
  void SetSpeakVolume(int32_t roomId, int32_t volume) EXCLUDES(m_audioLock);

  // ---- Incoming audio mutes ----
  bool SetRoomSoundMute(int32_t roomId, bool muted) EXCLUDES(m_audioLock);
  // Writes false, then the room's entry when it has one. Returns true.
  bool GetRoomSoundMute(int32_t roomId, bool* muted) EXCLUDES(m_audioLock);
  bool ClearRoomSoundMute(int32_t roomId) EXCLUDES(m_audioLock);
  void SetAllRoomsMute(bool muted) EXCLUDES(m_audioLock);
  bool IsAllRoomsMute() EXCLUDES(m_audioLock);

  // ---- Camera stop left to the host thread ----
  // Records that the room's camera was stopped because its last window went.
  void SetPendingCameraStop(int32_t roomId) EXCLUDES(m_videoLock);
  // When a stop is pending: writes its room, clears the flag and the room, returns true.
  bool TakePendingCameraStop(int32_t* roomId) EXCLUDES(m_videoLock);

 private:
  Mutex m_audioLock;
  // Rooms the local audio is sent to; paused = true means nothing is sent to the room.
  std::map<int32_t, bool> m_allAudioLogicChannel GUARDED_BY(m_audioLock);
  // Relay logic ids in use for outgoing audio, each at most once, in insertion order.
  std::vector<uint8_t> m_audioLogicIds GUARDED_BY(m_audioLock);

  Mutex m_videoLock;
  // Local preview window -> its room. Changes also hold the camera capture lock.
  std::map<HostWindow, int32_t> m_localHwndMap GUARDED_BY(m_videoLock);

  // Rooms whose incoming audio is not played.
  std::map<int32_t, bool> m_roomSoundMute GUARDED_BY(m_audioLock);
  // When true no incoming audio is played at all.
  bool m_allRoomsMute GUARDED_BY(m_audioLock) = false;
  bool m_pendingCameraStop GUARDED_BY(m_videoLock) = false;
  int32_t m_pendingStopRoom GUARDED_BY(m_videoLock) = 0;
};
