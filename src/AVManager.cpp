#include "AVManager.h"

#include "AVEngine.h"
#include "Audio/AudioState.h"

#include <Channel/RelayManger.h>
#include <CommonDll/AssertLogger.h>
#include <CommonDll/TimeUtils.h>

#include <atomic>

namespace {

long long LogTime() { return static_cast<long long>(GetTickCount64Ms()); }

// Written and read on the host's thread; atomic so that a poster on another thread may ask
// whether the module is initialised.
std::atomic<AVManager*> g_manager{nullptr};

void LogAssertLine(int line) { g_Logger.LogAssert("_Assert: %s, %d \n", "AVManager", line); }

}  // namespace

void AVManager::Initialize() {
  g_Logger.LogAssert("AVManager::Initialize()...  time = %lld \n", LogTime());
  if (g_manager.load(std::memory_order_acquire) != nullptr) return;
  g_manager.store(new AVManager(), std::memory_order_release);
  // Pending: AVEngine::InitAVEngine (camera 0 and the audio state) and the 100 ms channel
  // maintenance timer start here once the engine's video side and the logic channels exist.
}

void AVManager::Destroy() {
  AVManager* manager = g_manager.exchange(nullptr, std::memory_order_acq_rel);
  delete manager;
}

AVManager* AVManager::Instance() { return g_manager.load(std::memory_order_acquire); }

AVManager::AVManager() {
  g_Logger.LogAssert("AVManager::AVManager(void): 初始化音视频库...  time = %lld \n", LogTime());
}

AVManager::~AVManager() {
  g_Logger.LogAssert("AVManager::~AVManager(void): 销毁音视频库...  time = %lld \n", LogTime());
  // Pending, in this order, as their parts land: stop every camera engine (ascending device
  // id, forced), ClearAllRoomVideo, ClearAudioLogicChannelAll, the remote speakers'
  // ClearAll, CloseAllAVChannels (with the maintenance timer), DestroyAVEngine.
}

void AVManager::OperateVideoEngine() {
  int32_t roomId = 0;
  if (!AVEngine::Instance().TakePendingCameraStop(&roomId)) return;
  g_Logger.LogAssert("AVManager::OperateVideoEngine()...关闭没有使用的视频设备\n");
  // Pending: stop the camera appended to `roomId` when no room uses it and it has no local
  // window; it arrives with the video input engine. The pending stop is consumed either way.
}

bool AVManager::StartRoomConn(uint32_t roomId) {
  g_Logger.LogAssert("AVManager::StartRoomConn  time = %lld \n", LogTime());
  RelayManger* relay = RelayManger::Instance();
  if (relay == nullptr) {
    LogAssertLine(kLineStartConnNoRelay);
    return false;
  }
  relay->RegisterUDPChannel(roomId);  // the result is not used: the room counts as joined
  return true;
}

bool AVManager::CloseRoomConn(int32_t roomId) {
  g_Logger.LogAssert("AVManager::CloseRoomConn  time = %lld \n", LogTime());
  RelayManger* relay = RelayManger::Instance();
  if (relay == nullptr) {
    LogAssertLine(kLineCloseConnNoRelay);
    return false;
  }
  relay->UnregisterUDPChannel(static_cast<unsigned int>(roomId), true);
  return true;
}

void AVManager::PauseLocalAudio(int32_t roomId) {
  g_Logger.LogAssert("AVManager::PauseLocalAudio iRoomId=%d time = %lld \n", roomId, LogTime());
  AVEngine::Instance().PauseRoomAudio(roomId);
}

void AVManager::ContinueLocalAudio(int32_t roomId) {
  g_Logger.LogAssert("AVManager::ContinueLocalAudio iRoomId=%d time = %lld \n", roomId,
                     LogTime());
  AVEngine::Instance().ContinueRoomAudio(roomId);
}

int32_t AVManager::GetSpeakerRoomVolume(int32_t roomId) {
  return VolumeToLevel(AudioState::Get().RoomVolume(roomId));
}

void AVManager::SetSpeakerRoomVolume(int32_t roomId, uint32_t volume) {
  AudioState::Get().SetRoomVolume(roomId, LevelToVolume(volume));
}
