/*
 * Implements the facade's operations as thin forwards that each log a timestamped line and then
 * call the engine, the relay library, the remote-speaker registry, the channel registry or the
 * sound device lists. One heap object, held in an atomic pointer, marks the module as initialised.
 * Initialize creates it and starts the engine and channel maintenance, and its destructor tears
 * down in a fixed order. Remote speakers join through RecvRoomAudioOpp, where the relay must
 * accept the channel before the channel registry sees it. They leave through StopRoomAudioOpp,
 * which only asks the channel to close.
 */
#include "AVManager.h"

#include "AVChannelMgr.h"
#include "AVEngine.h"
#include "Audio/AudioBackends.h"
#include "Audio/AudioState.h"
#include "Audio/RemoteAudioOutput.h"
#include "AudioChannel.h"

#include <Channel/RelayManger.h>
#include <CommonDll/AssertLogger.h>
#include <CommonDll/TimeUtils.h>

#include <atomic>

namespace {

// Milliseconds from the tick counter, widened for the %lld fields of the log lines.
long long LogTime() { return static_cast<long long>(GetTickCount64Ms()); }

// Written and read on the host's thread; atomic so that a poster on another thread may ask
// whether the module is initialised.
std::atomic<AVManager*> g_manager{nullptr};

// Writes the facade's assertion in the "_Assert: AVManager, <line>" form, where line is one of the
// kLine constants.
void LogAssertLine(int line) { g_Logger.LogAssert("_Assert: %s, %d \n", "AVManager", line); }

}  // namespace

void AVManager::Initialize() {
  g_Logger.LogAssert("AVManager::Initialize()...  time = %lld \n", LogTime());
  // A second Initialize only logs, so the engine and the maintenance timer are not started twice.
  if (g_manager.load(std::memory_order_acquire) != nullptr) return;
  g_manager.store(new AVManager(), std::memory_order_release);
  AVEngine::Instance().InitAVEngine();
  AVChannelMgr::Instance().StartChannelMaintenance();
}

void AVManager::Destroy() {
  // The exchange takes the pointer and clears it in one step, so a second Destroy gets null and
  // the delete does nothing.
  AVManager* manager = g_manager.exchange(nullptr, std::memory_order_acq_rel);
  delete manager;
}

AVManager* AVManager::Instance() { return g_manager.load(std::memory_order_acquire); }

AVManager::AVManager() {
  g_Logger.LogAssert("AVManager::AVManager(void): 初始化音视频库...  time = %lld \n", LogTime());
}

AVManager::~AVManager() {
  g_Logger.LogAssert("AVManager::~AVManager(void): 销毁音视频库...  time = %lld \n", LogTime());
  // Stopping every camera engine (ascending device id, forced) and ClearAllRoomVideo come
  // first here once the video engines exist.
  g_Logger.LogAssert("AVManager::ClearAllRoomAudio  time = %lld \n", LogTime());
  // Teardown order is outgoing room audio, then remote speakers, then logic channels, and
  // DestroyAVEngine last, so the capture and playback threads are stopped only after every room
  // and channel is gone.
  AVEngine::Instance().ClearAudioLogicChannelAll();
  g_Logger.LogAssert("AVEngine::ClearAudioLogicOutputAll() time = %lld \n", LogTime());
  RemoteAudioRegistry::ClearAll();
  AVChannelMgr::Instance().CloseAllAVChannels();
  AVEngine::Instance().DestroyAVEngine();
}

void AVManager::OperateVideoEngine() {
  int32_t roomId = 0;
  // Taking the stop also clears the flag, so each recorded stop is handled by one pump only; with
  // nothing pending the method returns before logging.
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
  // The signed room id is cast to unsigned for the relay, matching the unsigned id that
  // StartRoomConn registered.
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
  // The stored float volume is scaled to 0..255 and truncated, e.g. 0.5 -> 127.5 -> 127; a room
  // with no entry reads 1.0 -> 255.
  return VolumeToLevel(AudioState::Get().RoomVolume(roomId));
}

void AVManager::SetSpeakerRoomVolume(int32_t roomId, uint32_t volume) {
  // The level is scaled down by 255, e.g. 128 -> about 0.502, and the room's entry is created when
  // absent.
  AudioState::Get().SetRoomVolume(roomId, LevelToVolume(volume));
}

bool AVManager::StartRoomAudio(int32_t roomId, uint8_t logicId) {
  g_Logger.LogAssert("AVManager::StartRoomAudio  time = %lld \n", LogTime());
  // Always true; the room is registered paused, so nothing is sent to it until ContinueLocalAudio.
  AVEngine::Instance().AddAudioLogicChannel(roomId, logicId);
  return true;
}

bool AVManager::CloseRoomAudio(int32_t roomId, uint8_t logicId) {
  g_Logger.LogAssert("AVManager::CloseRoomAudio begin  time = %lld \n", LogTime());
  AVEngine::Instance().DelAudioLogicChannel(roomId, logicId);
  g_Logger.LogAssert("AVManager::CloseRoomAudio end  time = %lld \n", LogTime());
  return true;
}

bool AVManager::ClearRoomAudio(int32_t roomId) {
  g_Logger.LogAssert("AVManager::ClearRoomAudio  time = %lld \n", LogTime());
  // Outgoing audio goes first, then the room's remote speakers, then its mute entry, so a room
  // added again later reads as unmuted.
  AVEngine::Instance().ClearAudioLogicChannel(roomId);
  g_Logger.LogAssert("AVEngine::ClearAudioLogicOutput() time = %lld \n", LogTime());
  RemoteAudioRegistry::ClearRoom(roomId);
  AVEngine::Instance().ClearRoomSoundMute(roomId);
  return true;
}

bool AVManager::RecvRoomAudioOpp(int64_t channelKey, int32_t roomId, int32_t uin,
                                 uint8_t* logicId) {
  g_Logger.LogAssert("AVManager::RecvRoomAudioOpp  time = %lld \n", LogTime());
  // Negative ids wrap to large unsigned values here; the relay and AudioChannel take unsigned ids.
  const auto room = static_cast<uint32_t>(roomId);
  const auto user = static_cast<uint32_t>(uin);
  // The creator's reference, dropped on every path when `channel` goes.
  ChannelRef channel = ChannelRef::Adopt(new AudioChannel(room, user, *logicId));
  // The relay gets the channel's LogicIdRef, so any id it assigns is what LogicId() returns and is
  // written back to the caller below.
  RelayManger* relay = RelayManger::Instance();
  if (relay == nullptr ||
      !relay->RegisterLogicChannel(channelKey, room, user, channel.get(), channel->LogicIdRef(),
                                   true)) {
    LogAssertLine(kLineAudioChannelRefused);
    return false;
  }
  // OnRegistered runs only once the relay has accepted the channel.
  channel->OnRegistered();
  // When the channel registry refuses the channel, it is unregistered from the relay under its
  // possibly changed LogicId before returning.
  if (!AVChannelMgr::Instance().AddAVChannel(channel.get())) {
    LogAssertLine(kLineAudioChannelDuplicate);
    // The relay library has accepted the listener: take it back before the last reference
    // goes.
    relay->UnregisterLogicChannel(room, user, channel->LogicId(), true);
    return false;
  }
  *logicId = channel->LogicId();
  // The speaker's output is added only after both registrations succeed; this also starts playback
  // when needed.
  AVEngine::Instance().AddAudioLogicOutput(roomId, uin);
  g_Logger.LogAssert("开始接收房间音频[iRoomId = %d, iDesUin = %d, cLogicID = %d] time = %lld\n",
                     roomId, uin, static_cast<int>(*logicId), LogTime());
  return true;
}

void AVManager::StopRoomAudioOpp(int32_t roomId, int32_t uin, uint8_t logicId) {
  g_Logger.LogAssert("停止音频[iRoomId = %d, cLogicID = %d, iFromUin=%d] time = %lld\n", roomId,
                     static_cast<int>(logicId), uin, LogTime());
  // The found reference keeps the channel alive through OnClosing and RequestClose; when no
  // channel matches, only the speaker's output is removed.
  if (ChannelRef channel =
          AVChannelMgr::Instance().FindAVChannel(static_cast<uint32_t>(roomId), logicId)) {
    channel->OnClosing();
    channel->RequestClose();
  }
  g_Logger.LogAssert("AVEngine::DelAudioLogicOutput() time = %lld \n", LogTime());
  RemoteAudioRegistry::Remove(roomId, uin);
}

void AVManager::PauseRemoteAudio(int32_t roomId, int32_t uin) {
  g_Logger.LogAssert("AVManager::PauseRemoteAudio iRoomId=%d iFromUin=%d time = %lld \n", roomId,
                     uin, LogTime());
  g_Logger.LogAssert("AVEngine::PauseRemoteAudio() iRoomId=%d iFromUin=%d time = %lld \n",
                     roomId, uin, LogTime());
  // Only the registry's paused flag for (room, uin) changes; the relay channel is left registered.
  RemoteAudioRegistry::SetPaused(roomId, uin, true);
}

void AVManager::ContinueRemoteAudio(int32_t roomId, int32_t uin) {
  g_Logger.LogAssert("AVManager::ContinueRemoteAudio iRoomId=%d iFromUin=%d time = %lld \n",
                     roomId, uin, LogTime());
  RemoteAudioRegistry::SetPaused(roomId, uin, false);
}

bool AVManager::SetAudioDevice(int32_t inputIndex, int32_t outputIndex) {
  g_Logger.LogAssert("AVManager::SetAudioDevice iInputDev=%d,iOutputDev=%d  time = %lld \n",
                     inputIndex, outputIndex, LogTime());
  g_Logger.LogAssert("AVEngine::SetAudioDevice() iInputDev=%d iOutputDev=%d time = %lld \n",
                     inputIndex, outputIndex, LogTime());
  // -1 leaves that direction unchanged; every other value is passed to the selector unchecked.
  if (inputIndex != -1) SelectInputDevice(inputIndex);
  if (outputIndex != -1) SelectOutputDevice(outputIndex);
  return true;
}

bool AVManager::GetSoundDeviceNum(int32_t* playoutCount, int32_t* recordCount) {
  *playoutCount = static_cast<int32_t>(ListOutputDevices().size());
  *recordCount = static_cast<int32_t>(ListInputDevices().size());
  // Always true; both lists are enumerated afresh on each call.
  return true;
}

namespace {

bool DeviceName(const std::vector<std::u16string>& names, int32_t index, std::u16string* name) {
  // The sign is checked before the size_t cast; with 3 names, both -1 and 3 return false and leave
  // *name untouched.
  if (index < 0 || static_cast<size_t>(index) >= names.size()) return false;
  *name = names[static_cast<size_t>(index)];
  return true;
}

}  // namespace

bool AVManager::GetRecordDeviceName(int32_t index, std::u16string* name) {
  return DeviceName(ListInputDevices(), index, name);
}

bool AVManager::GetPlayoutDeviceName(int32_t index, std::u16string* name) {
  return DeviceName(ListOutputDevices(), index, name);
}

std::vector<std::u16string> AVManager::GetAudioDeviceList(bool record) {
  std::vector<std::u16string> names = record ? ListInputDevices() : ListOutputDevices();
  // Keeps only the first kDeviceListSlots names, e.g. 12 devices -> the first 10.
  if (names.size() > kDeviceListSlots) names.resize(kDeviceListSlots);
  return names;
}
