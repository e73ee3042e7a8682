/*
 * Holds the process-wide audio routing state under m_audioLock: a map from room id to a paused
 * flag, one logic id list shared by all rooms, and per-room and global receive mutes; a pending
 * camera stop sits under m_videoLock. Adding a room starts the capture and playback engines, and
 * removing the last room stops capture but not playback. Captured audio goes out as one packet per
 * unpaused room through the relay library. Received room audio is dropped when muted before
 * ReceiveAudioPayload handles it.
 */
#include "AVEngine.h"

#include "Audio/AudioInput.h"
#include "Audio/AudioOutput.h"
#include "Audio/AudioState.h"
#include "Audio/LoopbackTest.h"
#include "Audio/RemoteAudioOutput.h"
#include "AudioPacket.h"

#include <Channel/RelayManger.h>

#include <CommonDll/AssertLogger.h>
#include <CommonDll/TimeUtils.h>

#include <algorithm>

namespace {

long long LogTime() { return static_cast<long long>(GetTickCount64Ms()); }

// The static engine object: constructed at load, destroyed at unload.
AVEngine g_engine;

}  // namespace

AVEngine& AVEngine::Instance() { return g_engine; }

namespace {

// Installed as the audio state's room-paused callback; it forwards to the engine and so takes
// m_audioLock.
bool RoomPausedQuery(int32_t roomId) { return AVEngine::Instance().IsRoomAudioPaused(roomId); }

}  // namespace

bool AVEngine::InitAVEngine() {
  g_Logger.LogAssert("AVEngine::InitAVEngine()...  time = %lld \n", LogTime());
  // The engine is published as the audio state's transport, with release ordering, before the
  // input and output engines are initialised.
  AudioState::Get().transport.store(this, std::memory_order_release);
  AudioInputEngine::Init();
  AudioOutputEngine::Init();
  LoopbackTest::Install();
  return true;
}

void AVEngine::DestroyAVEngine() {
  g_Logger.LogAssert("AVEngine::DestroyAVEngine()  time = %lld \n", LogTime());
  // The audio threads end with the engine, and so do the input and output objects: a later
  // InitAVEngine creates them afresh over the device platform installed by then (they hold
  // the platform they were created with). Released outside the audio state's lock.
  AudioInputEngine::Stop();
  AudioOutputEngine::Stop();
  std::shared_ptr<AudioInput> input;
  std::shared_ptr<AudioOutput> output;
  {
    AudioState& state = AudioState::Get();
    MutexLocker locker(&state.lock);
    input = std::move(state.input);
    output = std::move(state.output);
  }
}

void AVEngine::InstallAudioCallbacks() {
  RoomPausedQueryCallback empty = nullptr;
  // Installs the callback only when none is set yet: a callback already present is kept, so
  // repeated calls change nothing.
  AudioState::Get().roomPausedQuery.compare_exchange_strong(empty, &RoomPausedQuery);
}

void AVEngine::AddAudioLogicChannel(int32_t roomId, uint8_t logicId) {
  g_Logger.LogAssert("AVEngine::AddAudioLogicChannel() iRoomId=%d time = %lld \n", roomId,
                     LogTime());
  MutexLocker locker(&m_audioLock);
  // One id list serves every room, and an id already present is not added twice.
  if (std::find(m_audioLogicIds.begin(), m_audioLogicIds.end(), logicId) ==
      m_audioLogicIds.end()) {
    m_audioLogicIds.push_back(logicId);
  }
  // A new room starts with the flag true, which means paused: SendAudioData skips it until
  // ContinueRoomAudio clears the flag.
  m_allAudioLogicChannel.emplace(roomId, true);  // a present room keeps its flag
  // Starting never waits for a thread, so it may run under the lock.
  if (!AudioInputEngine::IsStarted()) AudioInputEngine::Start();
  if (!AudioOutputEngine::IsStarted()) AudioOutputEngine::Start();
}

void AVEngine::DelAudioLogicChannel(int32_t roomId, uint8_t logicId) {
  g_Logger.LogAssert("AVEngine::DelAudioLogicChannel() begin iRoomId=%d time = %lld \n", roomId,
                     LogTime());
  bool noRoomLeft = false;
  {
    MutexLocker locker(&m_audioLock);
    auto room = m_allAudioLogicChannel.find(roomId);
    if (room != m_allAudioLogicChannel.end()) {
      // std::erase removes every copy of the id, and the room goes only when no id is left at all;
      // with ids {3, 5}, deleting 3 keeps the room.
      std::erase(m_audioLogicIds, logicId);
      if (m_audioLogicIds.empty()) m_allAudioLogicChannel.erase(room);
    }
    // Computed even when the room was unknown, so deleting from a missing room still stops capture
    // if no room remains.
    noRoomLeft = m_allAudioLogicChannel.empty();
  }
  // The capture thread takes the audio lock to send: stop it only with the lock released.
  if (noRoomLeft) AudioInputEngine::Stop();
  g_Logger.LogAssert("AVEngine::DelAudioLogicChannel() end iRoomId=%d time = %lld \n", roomId,
                     LogTime());
}

void AVEngine::ClearAudioLogicChannel(int32_t roomId) {
  g_Logger.LogAssert("AVEngine::ClearAudioLogicChannel() iRoomId=%d time = %lld \n", roomId,
                     LogTime());
  bool noRoomLeft = false;
  {
    MutexLocker locker(&m_audioLock);
    auto room = m_allAudioLogicChannel.find(roomId);
    if (room != m_allAudioLogicChannel.end()) {
      // Clearing one room empties the whole shared id list, not just that room's ids.
      m_audioLogicIds.clear();
      m_allAudioLogicChannel.erase(room);
    }
    noRoomLeft = m_allAudioLogicChannel.empty();
  }
  if (noRoomLeft) AudioInputEngine::Stop();
}

void AVEngine::ClearAudioLogicChannelAll() {
  g_Logger.LogAssert("AVEngine::ClearAudioLogicChannelAll() time = %lld \n", LogTime());
  size_t size = 0;
  {
    MutexLocker locker(&m_audioLock);
    m_audioLogicIds.clear();
    m_allAudioLogicChannel.clear();
    size = m_allAudioLogicChannel.size();
  }
  // Capture stops unconditionally here, while the playback engine keeps running.
  AudioInputEngine::Stop();
  g_Logger.LogAssert(
      "AVEngine::ClearAudioLogicChannelAll() m_allAudioLogicChannel.size()=%d time = %lld \n",
      static_cast<int>(size), LogTime());
}

void AVEngine::SafeAudioInputStop() {
  g_Logger.LogAssert("AVEngine::SafeAudioInputStop() time = %lld \n", LogTime());
  bool noRoomLeft = false;
  {
    MutexLocker locker(&m_audioLock);
    noRoomLeft = m_allAudioLogicChannel.empty();
  }
  if (noRoomLeft) AudioInputEngine::Stop();
  // Playback is tied to the registry of remote audio outputs rather than to the rooms, so it may
  // outlive the last room.
  if (RemoteAudioRegistry::Empty()) AudioOutputEngine::Stop();
}

void AVEngine::TestAudio(bool on) {
  g_Logger.LogAssert("AVEngine::TestAudio() time = %lld \n", LogTime());
  AudioState& state = AudioState::Get();
  if (!on) {
    state.loopbackMode.store(0, std::memory_order_relaxed);
    return;
  }
  // The mode is set before the restart, and both engines restart even when already running;
  // turning loopback off only clears the mode.
  state.loopbackMode.store(1, std::memory_order_relaxed);
  if (AudioInputEngine::IsStarted()) AudioInputEngine::Stop();
  AudioInputEngine::Start();
  if (AudioOutputEngine::IsStarted()) AudioOutputEngine::Stop();
  AudioOutputEngine::Start();
}

void AVEngine::SetMicVolume(int32_t roomId, int32_t volume) {
  MutexLocker locker(&m_audioLock);
  // The room only gates the call: the volume goes to the single capture engine and so applies to
  // every room.
  if (m_allAudioLogicChannel.count(roomId) != 0) AudioInputEngine::SetMicVolume(volume);
}

void AVEngine::SetSysPlayerVolume(int32_t roomId, int32_t volume) {
  MutexLocker locker(&m_audioLock);
  if (m_allAudioLogicChannel.count(roomId) == 0) return;
  if (std::shared_ptr<AudioOutput> output = AudioOutputEngine::Get()) {
    output->setPlayerVolume(volume);
  }
}

void AVEngine::AddAudioLogicOutput(int32_t roomId, int32_t uin) {
  g_Logger.LogAssert("AVEngine::AddAudioLogicOutput() time = %lld \n", LogTime());
  if (!AudioOutputEngine::IsStarted()) AudioOutputEngine::Start();
  RemoteAudioRegistry::Add(roomId, uin);
}

void AVEngine::SendAudioData(const uint8_t* data, int length, int /*flags*/) {
  // Only null data or a negative length is rejected; a zero length still builds and sends one
  // packet per room.
  if (data == nullptr || length < 0) return;
  MutexLocker locker(&m_audioLock);
  for (const auto& [roomId, paused] : m_allAudioLogicChannel) {
    if (paused) continue;
    // Each unpaused room gets its own packet, released inside the loop, and the sends run with
    // m_audioLock held.
    Packet* packet = AudioPacket::Build(data, static_cast<uint32_t>(length));
    if (packet == nullptr) {
      g_Logger.LogAssert("AVEngine::SendAudioData: 申请内存失败[len=%d] time = %lld\n", length,
                         LogTime());
      return;  // later rooms get nothing for this payload
    }
    if (RelayManger* relay = RelayManger::Instance()) {
      relay->SendData(static_cast<unsigned int>(roomId), packet->Buffer(), packet->Length(),
                      true);
    }
    packet->RemoveReference();
  }
}

void AVEngine::ReceiveRoomAudio(uint32_t roomId, uint32_t uin, const uint8_t* payload,
                                uint32_t length) {
  if (payload == nullptr || length == 0) return;  // not even a header byte
  MutexLocker locker(&m_audioLock);
  if (m_allRoomsMute) return;
  // The global mute is checked first; a room missing from the mute map counts as unmuted.
  auto muted = m_roomSoundMute.find(static_cast<int32_t>(roomId));
  if (muted != m_roomSoundMute.end() && muted->second) return;
  ReceiveAudioPayload(payload, length, static_cast<int32_t>(roomId), static_cast<int32_t>(uin));
}

std::map<int32_t, bool> AVEngine::AudioRooms() {
  MutexLocker locker(&m_audioLock);
  return m_allAudioLogicChannel;
}

std::vector<uint8_t> AVEngine::AudioLogicIds() {
  MutexLocker locker(&m_audioLock);
  return m_audioLogicIds;
}

AVEngine::AVEngine() {
  g_Logger.LogAssert("AVEngine::AVEngine()初始化...  time = %lld \n", LogTime());
}

AVEngine::~AVEngine() {
  g_Logger.LogAssert("AVEngine::~AVEngine()销毁...  time = %lld \n", LogTime());
  // The video lock is taken before the audio lock, and both stay held until the destructor
  // returns.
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
  // An unknown room is ignored rather than added, so pausing cannot create a room.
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
    // The converted level goes into the shared audio state, so it applies globally once any known
    // room sets it.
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
  // Only one pending stop is kept: a second call before TakePendingCameraStop overwrites the
  // earlier room.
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
