// The engine's one process-wide object: which rooms the local audio goes to and whether
// each is paused, the relay logic ids in use for outgoing audio, which rooms' incoming audio
// is muted (per room and for all rooms), the local preview windows of each room, and the
// camera stop left for the host thread.
//
// The engine is also the sink of encoded audio (AudioTransport): SendAudioData sends every
// payload to each unpaused room, and ReceiveRoomAudio filters received payloads by the
// all-rooms and per-room sound mutes before the receive step.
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
// - Audio threads: the first AddAudioLogicChannel starts capture and playback (under the
//   audio lock); capture stops when the last room leaves (after the lock is released);
//   playback stops only through SafeAudioInputStop (no speaker left) and TestAudio.
// - SendAudioData runs on the capture thread and holds the audio lock across the relay's
//   SendData calls (which never block); ReceiveRoomAudio runs on the relay's receive thread
//   and holds the audio lock across the receive step.
#pragma once

#include "Audio/AudioTransport.h"

#include <CommonDll/Mutex.h>
#include <CommonDll/ThreadAnnotations.h>

#include <avmodule/Module.h>

#include <cstdint>
#include <map>
#include <vector>

class AVEngine final : public AudioTransport {
 public:
  static AVEngine& Instance();

  AVEngine();
  ~AVEngine() override;
  AVEngine(const AVEngine&) = delete;
  AVEngine& operator=(const AVEngine&) = delete;

  // ---- Start and end (audio side) ----
  // Logs; creates the audio state if absent, marks capture and playback initialised, makes
  // the engine the state's transport and installs the loopback test's hooks. Returns true.
  bool InitAVEngine();
  // Logs; stops the capture and playback threads (no lock held).
  void DestroyAVEngine();
  // Installs the engine's room-paused query into AudioState when its slot is empty.
  void InstallAudioCallbacks();

  // ---- Local audio per room ----
  // Registers the room (paused) and the logic id; starts capture and playback when they
  // are not started.
  void AddAudioLogicChannel(int32_t roomId, uint8_t logicId) EXCLUDES(m_audioLock);
  // Removes the logic id (shared by all rooms); the room goes when no logic id is left.
  // Capture stops when no room is left.
  void DelAudioLogicChannel(int32_t roomId, uint8_t logicId) EXCLUDES(m_audioLock);
  // Removes the room and every logic id; capture stops when no room is left.
  void ClearAudioLogicChannel(int32_t roomId) EXCLUDES(m_audioLock);
  // Removes every room and logic id and stops capture.
  void ClearAudioLogicChannelAll() EXCLUDES(m_audioLock);
  // Stops capture when no room is left, and playback when no remote speaker is left.
  void SafeAudioInputStop() EXCLUDES(m_audioLock);
  // The loopback sound check: on restarts capture and playback in loopback mode; off only
  // leaves loopback mode.
  void TestAudio(bool on) EXCLUDES(m_audioLock);
  // When the room is registered: the microphone volume / the player volume (0..255).
  void SetMicVolume(int32_t roomId, int32_t volume) EXCLUDES(m_audioLock);
  void SetSysPlayerVolume(int32_t roomId, int32_t volume) EXCLUDES(m_audioLock);
  // Starts playback when needed and adds the remote speaker's record.
  void AddAudioLogicOutput(int32_t roomId, int32_t uin);

  // AudioTransport: one AudioPacket (type 1) per unpaused room, in room order.
  void SendAudioData(const uint8_t* data, int length, int flags) EXCLUDES(m_audioLock) override;
  // The incoming-audio filter: drops the payload when all rooms or the room are muted,
  // otherwise runs the receive step, under the audio lock.
  void ReceiveRoomAudio(uint32_t roomId, uint32_t uin, const uint8_t* payload,
                        uint32_t length) EXCLUDES(m_audioLock);

  // Inspection (tests, status): registered rooms and their paused flags; the logic ids.
  std::map<int32_t, bool> AudioRooms() EXCLUDES(m_audioLock);
  std::vector<uint8_t> AudioLogicIds() EXCLUDES(m_audioLock);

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
