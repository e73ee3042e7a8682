#include "AVEngine.h"

#include "Audio/AudioState.h"

#include <CommonDll/AssertLogger.h>
#include <CommonDll/TimeUtils.h>

namespace {

long long LogTime() { return static_cast<long long>(GetTickCount64Ms()); }

// The static engine object: constructed at load, destroyed at unload.
AVEngine g_engine;

}  // namespace

AVEngine& AVEngine::Instance() { return g_engine; }

AVEngine::AVEngine() {
  g_Logger.LogAssert("AVEngine::AVEngine()初始化...  time = %lld \n", LogTime());
}

AVEngine::~AVEngine() {
  g_Logger.LogAssert("AVEngine::~AVEngine()销毁...  time = %lld \n", LogTime());
  MutexLocker video(&m_videoLock);
  m_localHwndMap.clear();
  MutexLocker audio(&m_audioLock);
  m_roomSoundMute.clear();
  m_audioLogicIds.clear();
  m_allAudioLogicChannel.clear();
}

void AVEngine::PauseRoomAudio(int32_t roomId) {
  g_Logger.LogAssert("AVEngine::PauseRoomAudio() iRoomId=%d time = %lld \n", roomId, LogTime());
  MutexLocker locker(&m_audioLock);
  auto it = m_allAudioLogicChannel.find(roomId);
  if (it != m_allAudioLogicChannel.end()) it->second = true;
}

void AVEngine::ContinueRoomAudio(int32_t roomId) {
  g_Logger.LogAssert("AVEngine::ContinueRoomAudio() iRoomId=%d time = %lld \n", roomId,
                     LogTime());
  MutexLocker locker(&m_audioLock);
  auto it = m_allAudioLogicChannel.find(roomId);
  if (it != m_allAudioLogicChannel.end()) it->second = false;
}

bool AVEngine::IsRoomAudioPaused(int32_t roomId) {
  MutexLocker locker(&m_audioLock);
  auto it = m_allAudioLogicChannel.find(roomId);
  return it != m_allAudioLogicChannel.end() && it->second;
}

void AVEngine::SetSpeakVolume(int32_t roomId, int32_t volume) {
  g_Logger.LogAssert("AVEngine::SetSpeakVolume() time = %lld \n", LogTime());
  MutexLocker locker(&m_audioLock);
  if (m_allAudioLogicChannel.count(roomId) != 0) {
    AudioState::Get().speakerVolume.store(LevelToVolume(volume), std::memory_order_relaxed);
  }
}

bool AVEngine::SetRoomSoundMute(int32_t roomId, bool muted) {
  MutexLocker locker(&m_audioLock);
  m_roomSoundMute[roomId] = muted;
  return true;
}

bool AVEngine::GetRoomSoundMute(int32_t roomId, bool* muted) {
  *muted = false;
  MutexLocker locker(&m_audioLock);
  auto it = m_roomSoundMute.find(roomId);
  if (it != m_roomSoundMute.end()) *muted = it->second;
  return true;
}

bool AVEngine::ClearRoomSoundMute(int32_t roomId) {
  MutexLocker locker(&m_audioLock);
  m_roomSoundMute.erase(roomId);
  return true;
}

void AVEngine::SetAllRoomsMute(bool muted) {
  MutexLocker locker(&m_audioLock);
  m_allRoomsMute = muted;
}

bool AVEngine::IsAllRoomsMute() {
  MutexLocker locker(&m_audioLock);
  return m_allRoomsMute;
}

void AVEngine::SetPendingCameraStop(int32_t roomId) {
  MutexLocker locker(&m_videoLock);
  m_pendingCameraStop = true;
  m_pendingStopRoom = roomId;
}

bool AVEngine::TakePendingCameraStop(int32_t* roomId) {
  MutexLocker locker(&m_videoLock);
  if (!m_pendingCameraStop) return false;
  *roomId = m_pendingStopRoom;
  m_pendingCameraStop = false;
  m_pendingStopRoom = 0;
  return true;
}
