/*
 * Routes each host service call to its handler through a constant table. The table has one row per
 * service id, in id order, giving the block size, the handler, whether the row works or is
 * pending, and what a pending row waits for. Invoke finds the row by subtracting the first id,
 * logs the call, refuses a null block for rows with a nonzero size, and runs the handler on the
 * raw block. Handlers read inputs and write outputs in place through the block layouts, forwarding
 * to the engine, the manager, the audio engines or shared audio state. The file also converts
 * UTF-8 device names to UTF-16 and writes them into fixed-size name slots.
 */
#include "ServiceDispatch.h"

#include "AVEngine.h"
#include "AVManager.h"
#include "Audio/AudioBackends.h"
#include "Audio/AudioInput.h"
#include "Audio/AudioOutput.h"
#include "Audio/AudioState.h"

#include <avmodule/ServiceBlocks.h>
#include <avmodule/ServiceIds.h>

#include <Channel/RelayManger.h>
#include <CommonDll/AssertLogger.h>
#include <CommonDll/TimeUtils.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include <iterator>

// Both display flags hold the raw byte stored by their set rows, any value and not only 0 or 1,
// and start at 1. They sit outside the anonymous namespace, so they have external linkage.
std::atomic<uint8_t> VIEW_FFT_ALL{1};
std::atomic<uint8_t> VIEW_FFT_ME{1};

using namespace avmodule;

namespace {

// Milliseconds from the tick clock, cast to match the %lld in the log formats.
long long LogTime() { return static_cast<long long>(GetTickCount64Ms()); }

// Field access on the block `b` of a handler, by layout and field name.
#define GET(Layout, field) AV_BLOCK_GET(Layout, field, b)
// Both macros expand against a variable named b, so every handler that uses them must name its
// block parameter b.
#define SET(Layout, field, value) AV_BLOCK_SET(Layout, field, b, value)

// The end of a row whose operation has not landed yet: its inputs have been decoded and
// nothing is written back. The row's operation replaces this call when it arrives.
template <typename... Inputs>
int32_t Pending(const Inputs&...) {
  // Returning 0 matches the working rows, so the host sees only that the block keeps the values it
  // passed in.
  return 0;
}

// Output flags are always written as exactly 0 or 1.
uint8_t Flag(bool value) { return value ? 1 : 0; }

// ---- Relay link ----------------------------------------------------------------------

int32_t RelayReq(uint32_t, uint8_t* b) {
  (void)RelayManger::Instance();  // the library is taken before its build time is read
  SET(RelayReqBlock, libSymbolTime, RelayManger::GetLibSymbolTime());
  return 0;
}

// The four config values go through unchanged, in block order; nothing is written back.
int32_t RelayCfg(uint32_t, uint8_t* b) {
  RelayManger::Config(GET(RelayCfgBlock, value0), GET(RelayCfgBlock, value1),
                      GET(RelayCfgBlock, value2), GET(RelayCfgBlock, value3));
  return 0;
}

int32_t RelayConn(uint32_t, uint8_t* b) {
  AVManager::StartRoomConn(GET(RelayConnBlock, roomId));  // the result is not reported
  return 0;
}

// ---- Camera and audio configuration -------------------------------------------------

int32_t VideoCfg(uint32_t, uint8_t* b) {
  // Every input field is still read through GET, so each stays tied to the block layout until the
  // operation replaces the call.
  return Pending(GET(VideoCfgBlock, width), GET(VideoCfgBlock, height),
                 GET(VideoCfgBlock, qpConstant), GET(VideoCfgBlock, deviceId),
                 GET(VideoCfgBlock, qualityMode));
}

// Passes the input and output device fields, in that order, to the manager; nothing is written
// back.
int32_t AudioCfg(uint32_t, uint8_t* b) {
  AVManager::SetAudioDevice(GET(AudioCfgBlock, inputDevice), GET(AudioCfgBlock, outputDevice));
  return 0;
}

int32_t EndVideoCfg(uint32_t, uint8_t* b) { return Pending(GET(EndVideoCfgBlock, deviceId)); }

int32_t VideoGetCfg(uint32_t, uint8_t* b) { return Pending(GET(VideoGetCfgBlock, deviceId)); }

// ---- Room media ------------------------------------------------------------------------

int32_t RoomAudio(uint32_t id, uint8_t* b) {
  const int32_t roomId = GET(RoomAudioBlock, roomId);
  const uint8_t logicId = GET(RoomAudioBlock, logicId);
  // One handler serves both the start and the stop rows. Any id other than SERVICE_AV_AUDIO_START,
  // which in the table can only be SERVICE_AV_AUDIO_STOP, closes the room's audio.
  if (id == SERVICE_AV_AUDIO_START) {
    AVManager::StartRoomAudio(roomId, logicId);
  } else {
    AVManager::CloseRoomAudio(roomId, logicId);
  }
  return 0;
}

int32_t RoomVideo(uint32_t, uint8_t* b) {
  return Pending(GET(RoomVideoBlock, roomId), GET(RoomVideoBlock, hwnd),
                 GET(RoomVideoBlock, deviceId));
}

int32_t VideoVirtual(uint32_t, uint8_t* b) {
  const int32_t deviceId = GET(VideoVirtualBlock, deviceId);
  // The log line is written before the pending return, so the call still appears in the log with
  // its device id and tick time.
  g_Logger.LogAssert("AVManager::IsVideoVirtualDevice iDevId=%d time = %lld \n", deviceId,
                     LogTime());
  return Pending(deviceId);
}

int32_t ClearExit(uint32_t, uint8_t* b) {
  // Audio is cleared before the room's connection is closed. The table marks this row kPartial
  // because its video step is still to come.
  const int32_t roomId = GET(ClearExitBlock, roomId);
  // The room's video clearing arrives with the video engines; the result byte is written
  // once all three steps exist.
  AVManager::ClearRoomAudio(roomId);
  AVManager::CloseRoomConn(roomId);
  return 0;
}

// ---- Remote partners -----------------------------------------------------------------

int32_t AudioOppStart(uint32_t, uint8_t* b) {
  // The logic id is both input and output. The manager gets its address and may replace it, and
  // whatever it holds afterwards goes back into the block.
  uint8_t logicId = GET(AudioOppStartBlock, logicId);
  AVManager::RecvRoomAudioOpp(GET(AudioOppStartBlock, channelKey),
                              GET(AudioOppStartBlock, roomId), GET(AudioOppStartBlock, uin),
                              &logicId);
  SET(AudioOppStartBlock, logicId, logicId);  // the id in force (unchanged on failure)
  return 0;
}

int32_t VideoOppStart(uint32_t, uint8_t* b) {
  return Pending(GET(VideoOppStartBlock, channelKey), GET(VideoOppStartBlock, roomId),
                 GET(VideoOppStartBlock, uin), GET(VideoOppStartBlock, logicId),
                 GET(VideoOppStartBlock, hwnd), GET(VideoOppStartBlock, width),
                 GET(VideoOppStartBlock, height), GET(VideoOppStartBlock, qpConstant),
                 GET(VideoOppStartBlock, qualityMode));
}

int32_t VideoChgHandle(uint32_t, uint8_t* b) {
  return Pending(GET(VideoChgHandleBlock, roomId), GET(VideoChgHandleBlock, uin),
                 GET(VideoChgHandleBlock, width), GET(VideoChgHandleBlock, height),
                 GET(VideoChgHandleBlock, newHwnd), GET(VideoChgHandleBlock, oldHwnd));
}

int32_t VideoChgLocalHdl(uint32_t, uint8_t* b) {
  return Pending(GET(VideoChgLocalHdlBlock, roomId), GET(VideoChgLocalHdlBlock, newHwnd),
                 GET(VideoChgLocalHdlBlock, oldHwnd));
}

int32_t VideoChgEffact(uint32_t, uint8_t* b) {
  return Pending(GET(VideoChgEffactBlock, roomId), GET(VideoChgEffactBlock, hwnd),
                 GET(VideoChgEffactBlock, on));
}

int32_t VideoPaintLocal(uint32_t, uint8_t* b) {
  const int32_t roomId = GET(VideoPaintLocalBlock, roomId);
  g_Logger.LogAssert("AVManager::PaintLocal iRoomId=%d time = %lld \n", roomId, LogTime());
  return Pending(roomId, GET(VideoPaintLocalBlock, hwnd));
}

int32_t VideoPaintRemote(uint32_t, uint8_t* b) {
  return Pending(GET(VideoPaintRemoteBlock, roomId), GET(VideoPaintRemoteBlock, uin),
                 GET(VideoPaintRemoteBlock, hwnd));
}

int32_t AudioOppStop(uint32_t, uint8_t* b) {
  // Stops the partner's audio by room, Uin and logic id; nothing is written back.
  AVManager::StopRoomAudioOpp(GET(AudioOppStopBlock, roomId), GET(AudioOppStopBlock, uin),
                              GET(AudioOppStopBlock, logicId));
  return 0;
}

int32_t VideoOppStop(uint32_t, uint8_t* b) {
  return Pending(GET(VideoOppStopBlock, roomId), GET(VideoOppStopBlock, uin),
                 GET(VideoOppStopBlock, logicId), GET(VideoOppStopBlock, hwnd));
}

// ---- Pause and continue ----------------------------------------------------------------

int32_t AudioLocal(uint32_t, uint8_t* b) {
  const int32_t roomId = GET(AudioLocalBlock, roomId);
  // Any nonzero pause byte pauses, and only 0 continues.
  if (GET(AudioLocalBlock, pause) != 0) {
    AVManager::PauseLocalAudio(roomId);
  } else {
    AVManager::ContinueLocalAudio(roomId);
  }
  return 0;
}

int32_t VideoLocal(uint32_t, uint8_t* b) {
  return Pending(GET(VideoLocalBlock, roomId), GET(VideoLocalBlock, hwnd),
                 GET(VideoLocalBlock, pause));
}

int32_t AudioRemote(uint32_t, uint8_t* b) {
  const int32_t roomId = GET(AudioRemoteBlock, roomId);
  const int32_t uin = GET(AudioRemoteBlock, uin);
  // The same rule applies per remote speaker: nonzero pauses playback of (room, Uin), and zero
  // continues it.
  if (GET(AudioRemoteBlock, pause) != 0) {
    AVManager::PauseRemoteAudio(roomId, uin);
  } else {
    AVManager::ContinueRemoteAudio(roomId, uin);
  }
  return 0;
}

int32_t VideoRemote(uint32_t, uint8_t* b) {
  return Pending(GET(VideoRemoteBlock, roomId), GET(VideoRemoteBlock, uin),
                 GET(VideoRemoteBlock, hwnd), GET(VideoRemoteBlock, pause));
}

// ---- Queries ---------------------------------------------------------------------------

int32_t RoomWindowQuery(uint32_t, uint8_t* b) {
  // One pending handler serves the three room-and-window query rows (PHOTOAB_LOCAL,
  // IS_PHOTO_ABLE_LOCAL and IS_OPEN_AV_EFFACT), which share this block layout.
  return Pending(GET(RoomWindowQueryBlock, roomId), GET(RoomWindowQueryBlock, hwnd));
}

int32_t PartnerWindowQuery(uint32_t, uint8_t* b) {
  // Shared by PHOTOAB_REMOTE and IS_PHOTO_ABLE_REMOTE, which use the same block layout.
  return Pending(GET(PartnerWindowQueryBlock, roomId), GET(PartnerWindowQueryBlock, uin),
                 GET(PartnerWindowQueryBlock, hwnd));
}

// Shared by the two engine-started query rows.
int32_t RoomQuery(uint32_t, uint8_t* b) { return Pending(GET(RoomQueryBlock, roomId)); }

// ---- Camera ----------------------------------------------------------------------------

int32_t FlushVideoDev(uint32_t, uint8_t* b) { return Pending(GET(DeviceQueryBlock, deviceId)); }

int32_t IsVideoDevInit(uint32_t, uint8_t* b) {
  const int32_t deviceId = GET(DeviceQueryBlock, deviceId);
  // Only the tick time is logged, not the device id, before the pending return.
  g_Logger.LogAssert("AVManager::IsVideoDevInit  time = %lld \n", LogTime());
  return Pending(deviceId);
}

int32_t VideoStartTest(uint32_t, uint8_t* b) {
  return Pending(GET(VideoStartTestBlock, deviceId), GET(VideoStartTestBlock, hwnd));
}

int32_t VideoStopSafe(uint32_t, uint8_t* b) {
  return Pending(GET(VideoStopSafeBlock, deviceId), GET(VideoStopSafeBlock, hwnd));
}

int32_t ShowVideoAjust(uint32_t, uint8_t* b) {
  return Pending(GET(ShowVideoAjustBlock, ownerHwnd), GET(ShowVideoAjustBlock, deviceId));
}

// ---- Volumes -----------------------------------------------------------------------------

int32_t SetSpeakerVolume(uint32_t, uint8_t* b) {
  // The room id and volume go to the engine as read. The matching get row does not ask the engine;
  // it reports the shared speaker volume.
  AVEngine::Instance().SetSpeakVolume(GET(RoomVolumeSetBlock, roomId),
                                      GET(RoomVolumeSetBlock, volume));
  return 0;
}

int32_t GetSpeakerVolume(uint32_t, uint8_t* b) {
  // Reads the process-wide speaker volume, not a per-room value, and converts it with
  // VolumeToLevel before writing it out.
  SET(VolumeGetBlock, volume,
      VolumeToLevel(AudioState::Get().speakerVolume.load(std::memory_order_relaxed)));
  return 0;
}

int32_t SetSpeakerRoomVolume(uint32_t, uint8_t* b) {
  AVManager::SetSpeakerRoomVolume(GET(SpeakerRoomVolumeSetBlock, roomId),
                                  GET(SpeakerRoomVolumeSetBlock, volume));
  return 0;
}

int32_t GetSpeakerRoomVolume(uint32_t, uint8_t* b) {
  // The room's value comes straight from the manager, with no conversion here.
  SET(SpeakerRoomVolumeGetBlock, volume,
      AVManager::GetSpeakerRoomVolume(GET(SpeakerRoomVolumeGetBlock, roomId)));
  return 0;
}

// SERVICE_SET_SYSPLAYER_VOLUME, SERVICE_SET_MIC_VOLUME
int32_t SetRoomDeviceVolume(uint32_t id, uint8_t* b) {
  const int32_t roomId = GET(RoomVolumeSetBlock, roomId);
  const int32_t volume = GET(RoomVolumeSetBlock, volume);
  // Shared by the system-player and microphone set rows. Any id other than
  // SERVICE_SET_SYSPLAYER_VOLUME goes to the microphone.
  if (id == SERVICE_SET_SYSPLAYER_VOLUME) {
    AVEngine::Instance().SetSysPlayerVolume(roomId, volume);
  } else {
    AVEngine::Instance().SetMicVolume(roomId, volume);
  }
  return 0;
}

// Needs an existing audio output; without one the block stays as it was.
int32_t GetSysPlayerVolume(uint32_t, uint8_t* b) {
  // The shared pointer holds the output for the whole call.
  if (std::shared_ptr<AudioOutput> output = AudioOutputEngine::Get()) {
    SET(VolumeGetBlock, volume, output->getPlayerVolume());
  }
  return 0;
}

int32_t GetMicVolume(uint32_t, uint8_t* b) {
  // The microphone value is always written, unlike the player row, which needs an output.
  SET(VolumeGetBlock, volume, AudioInputEngine::GetMicVolume());
  return 0;
}

// SERVICE_GET_SYSPLAYER_VOLUME, SERVICE_GET_MIC_VOLUME, and every other pending row that
// has outputs only.
int32_t OutputsOnly(uint32_t, uint8_t*) { return Pending(); }

int32_t SetRoomAllVolume(uint32_t, uint8_t* b) {
  // The level is converted to a volume before it is stored, and GetRoomAllVolume converts it back,
  // so the host always works on the level scale.
  AudioState::Get().roomAllVolume.store(LevelToVolume(GET(RoomAllVolumeBlock, volume)),
                                        std::memory_order_relaxed);
  return 0;
}

int32_t GetRoomAllVolume(uint32_t, uint8_t* b) {
  SET(RoomAllVolumeBlock, volume,
      VolumeToLevel(AudioState::Get().roomAllVolume.load(std::memory_order_relaxed)));
  return 0;
}

// ---- Mutes -------------------------------------------------------------------------------

int32_t SetMicMute(uint32_t, uint8_t* b) {
  // The flag byte goes unchanged to SetMicEnabled.
  SET(DeviceMuteBlock, ok, Flag(AudioInputEngine::SetMicEnabled(GET(DeviceMuteBlock, mute) != 0)));
  return 0;
}

int32_t GetMicMute(uint32_t, uint8_t* b) {
  // Both bytes are written whatever the result. mute carries whatever muted holds after the call,
  // which is false unless the engine set it.
  bool muted = false;
  const bool ok = AudioInputEngine::GetMicMuted(&muted);
  SET(DeviceMuteBlock, mute, Flag(muted));
  SET(DeviceMuteBlock, ok, Flag(ok));
  return 0;
}

// The player mute rows need an existing audio output; without one the block stays as it was.
int32_t SetPlayerMute(uint32_t, uint8_t* b) {
  if (std::shared_ptr<AudioOutput> output = AudioOutputEngine::Get()) {
    // Without an output neither byte is written; with one, ok carries the output's result and mute
    // stays as the host passed it.
    SET(DeviceMuteBlock, ok, Flag(output->setPlayerMute(GET(DeviceMuteBlock, mute) != 0)));
  }
  return 0;
}

int32_t GetPlayerMute(uint32_t, uint8_t* b) {
  if (std::shared_ptr<AudioOutput> output = AudioOutputEngine::Get()) {
    bool muted = false;
    // Both bytes are written only when an output exists; muted starts false in case the call
    // leaves it unset.
    const bool ok = output->getPlayerMute(&muted);
    SET(DeviceMuteBlock, mute, Flag(muted));
    SET(DeviceMuteBlock, ok, Flag(ok));
  }
  return 0;
}

int32_t SetSoundMute(uint32_t, uint8_t* b) {
  // Any nonzero mute byte counts as a mute, and ok reports the engine's result.
  const bool ok = AVEngine::Instance().SetRoomSoundMute(GET(SoundMuteBlock, roomId),
                                                        GET(SoundMuteBlock, mute) != 0);
  SET(SoundMuteBlock, ok, Flag(ok));
  return 0;
}

int32_t GetSoundMute(uint32_t, uint8_t* b) {
  bool muted = false;
  // As with the microphone row, both bytes are always written, and mute is false unless the engine
  // set muted.
  const bool ok = AVEngine::Instance().GetRoomSoundMute(GET(SoundMuteBlock, roomId), &muted);
  SET(SoundMuteBlock, mute, Flag(muted));
  SET(SoundMuteBlock, ok, Flag(ok));
  return 0;
}

int32_t SetRoomAllMute(uint32_t, uint8_t* b) {
  // This row has no failure path: the flag goes to the engine and ok is written as 1.
  AVEngine::Instance().SetAllRoomsMute(GET(FlagBlock, value) != 0);
  SET(FlagBlock, ok, uint8_t{1});
  return 0;
}

int32_t GetRoomAllMute(uint32_t, uint8_t* b) {
  SET(FlagBlock, value, Flag(AVEngine::Instance().IsAllRoomsMute()));
  SET(FlagBlock, ok, uint8_t{1});
  return 0;
}

int32_t SetRoomMicMute(uint32_t, uint8_t* b) {
  // Only the shared flag in AudioState changes, with no engine call, and ok is always 1.
  AudioState::Get().micMute.store(GET(FlagBlock, value) != 0, std::memory_order_relaxed);
  SET(FlagBlock, ok, uint8_t{1});
  return 0;
}

int32_t GetRoomMicMute(uint32_t, uint8_t* b) {
  SET(FlagBlock, value, Flag(AudioState::Get().micMute.load(std::memory_order_relaxed)));
  SET(FlagBlock, ok, uint8_t{1});
  return 0;
}

// ---- Sound devices -----------------------------------------------------------------------

int32_t ChkSoundDevice(uint32_t, uint8_t* b) {
  // Any nonzero on byte is passed to the engine as true, and 0 as false.
  AVEngine::Instance().TestAudio(GET(ChkSoundDeviceBlock, on) != 0);
  return 0;
}

int32_t SoundLevel(uint32_t, uint8_t* b) {
  // The two levels come from separate calls on the two audio engines, with no lock holding them
  // together.
  SET(SoundLevelBlock, playbackLevel, AudioOutputEngine::GetOutputLevel());
  SET(SoundLevelBlock, captureLevel, AudioInputEngine::GetInputLevel());
  return 0;
}

int32_t SoundDeviceNum(uint32_t, uint8_t* b) {
  // Both counts start at 0, and the block gets whatever the manager leaves in them.
  int32_t playout = 0;
  int32_t record = 0;
  AVManager::GetSoundDeviceNum(&playout, &record);
  SET(SoundDeviceNumBlock, playoutCount, playout);
  SET(SoundDeviceNumBlock, recordCount, record);
  return 0;
}

// The capture index is applied first, although the block holds the playback index first.
int32_t SetSoundDevice(uint32_t, uint8_t* b) {
  const int32_t capture = GET(SetSoundDeviceBlock, captureIndex);
  const int32_t playback = GET(SetSoundDeviceBlock, playbackIndex);
  // A -1 in either field leaves that direction's device unchanged. Any other value goes to the
  // selector as it is.
  if (capture != -1) SelectInputDevice(capture);
  if (playback != -1) SelectOutputDevice(playback);
  return 0;
}

// SERVICE_GET_RECORD_DEVICE_NAME, SERVICE_GET_PLAYOUT_DEVICE_NAME: -1 for an index outside
// the list, with the block unchanged.
int32_t DeviceName(uint32_t id, uint8_t* b) {
  const int32_t index = GET(DeviceNameBlock, index);
  std::u16string name;
  // One handler serves both name rows. Any id other than the record-name row asks for a playout
  // name.
  const bool found = id == SERVICE_GET_RECORD_DEVICE_NAME
                         ? AVManager::GetRecordDeviceName(index, &name)
                         : AVManager::GetPlayoutDeviceName(index, &name);
  // A missing name returns -1 and leaves the name slot as it was.
  if (!found) return -1;
  // WriteNameSlot cuts a long name to kNameUnits - 1 units and zero-pads the rest of the slot.
  WriteNameSlot(b + offsetof(DeviceNameBlock, name), name);
  return 0;
}

int32_t AudioDeviceList(uint32_t, uint8_t* b) {
  const std::vector<std::u16string> names =
      AVManager::GetAudioDeviceList(GET(AudioDeviceListBlock, recordDevices) != 0);
  // count is the full list size. Names fill consecutive slots, and slots after the last name keep
  // their previous contents.
  SET(AudioDeviceListBlock, count, static_cast<int32_t>(names.size()));
  uint8_t* slots = b + offsetof(AudioDeviceListBlock, names);
  for (size_t i = 0; i < names.size(); ++i) {
    // Slot i begins i * kNameUnits * 2 bytes into the names field. For example, slot 2 starts at 4
    // * kNameUnits bytes.
    WriteNameSlot(slots + i * kNameUnits * sizeof(char16_t), names[i]);
  }
  return 0;
}

int32_t AudioStopSafe(uint32_t, uint8_t*) {
  // This is the only row with a 0-byte block, so Invoke lets it run even when the block is null.
  AVEngine::Instance().SafeAudioInputStop();
  return 0;
}

// ---- Display settings and status --------------------------------------------------------

int32_t MicGreater(uint32_t, uint8_t* b) {
  // Shared by the set and get rows. Neither reads an input; both only report success.
  SET(MicGreaterBlock, ok, uint8_t{1});
  return 0;
}

int32_t SetViewFftAll(uint32_t, uint8_t* b) {
  // The byte is stored as given, and GetViewFftAll returns that same byte.
  VIEW_FFT_ALL.store(GET(ByteBlock, value), std::memory_order_relaxed);
  return 0;
}

int32_t GetViewFftAll(uint32_t, uint8_t* b) {
  SET(ByteBlock, value, VIEW_FFT_ALL.load(std::memory_order_relaxed));
  return 0;
}

int32_t SetViewFftMe(uint32_t, uint8_t* b) {
  // Same as the all-speakers flag, for the local speaker's display flag.
  VIEW_FFT_ME.store(GET(ByteBlock, value), std::memory_order_relaxed);
  return 0;
}

int32_t GetViewFftMe(uint32_t, uint8_t* b) {
  SET(ByteBlock, value, VIEW_FFT_ME.load(std::memory_order_relaxed));
  return 0;
}

int32_t SetViewFftWav(uint32_t, uint8_t* b) {
  // The remote display flag for (room, Uin) has no store yet, so the get row below also writes
  // nothing.
  return Pending(GET(FftWavBlock, roomId), GET(FftWavBlock, uin), GET(FftWavBlock, show));
}

int32_t GetViewFftWav(uint32_t, uint8_t* b) {
  return Pending(GET(FftWavBlock, roomId), GET(FftWavBlock, uin));
}

// ---- Sound-card mixer --------------------------------------------------------------------

int32_t MixerControlInit(uint32_t, uint8_t* b) {
  return Pending(GET(MixerControlInitBlock, notifyHwnd));
}

// SERVICE_MIXER_SET_*_VOLUME: the line follows from the id.
int32_t MixerSetVolume(uint32_t id, uint8_t* b) {
  // All six mixer volume set rows share this handler and block, so the id is what tells the lines
  // apart.
  return Pending(id, GET(MixerValueBlock, value));
}

// SERVICE_MIXER_SET_*_MUTE: the line follows from the id.
int32_t MixerSetMute(uint32_t id, uint8_t* b) { return Pending(id, GET(MixerFlagBlock, flag)); }

#undef GET
#undef SET

// Each text names what a pending or partial row waits for; working rows carry the empty
// kWaitsNone.
constexpr const char* kWaitsVideoInput = "video input engine, camera device";
constexpr const char* kWaitsVideoOutput = "video output engine";
constexpr const char* kWaitsAudioEngine =
    "IsStartAVInputEngine (its camera test: video input engine)";
constexpr const char* kWaitsMixer = "mixer manager";
constexpr const char* kWaitsNone = "";

// Short aliases keep most table rows to one or two lines.
constexpr ServiceState W = ServiceState::kWorking;
constexpr ServiceState P = ServiceState::kPending;

// Rows must stay in service-id order with no gaps, because FindRow indexes this array by id minus
// kFirstServiceId. Rows for operations with no inputs use OutputsOnly, which reads nothing from
// the block. Several handlers (RoomAudio, SetRoomDeviceVolume, DeviceName, MicGreater and the
// query handlers) appear in more than one row and tell the rows apart by id where they need to.
constexpr ServiceRow kRows[] = {
    {SERVICE_AV_RELAY_REQ, sizeof(RelayReqBlock), RelayReq, W, kWaitsNone},
    {SERVICE_AV_RELAY_CFG, sizeof(RelayCfgBlock), RelayCfg, W, kWaitsNone},
    {SERVICE_AV_RELAY_CONN, sizeof(RelayConnBlock), RelayConn, W, kWaitsNone},
    {SERVICE_AV_VIDEO_CFG, sizeof(VideoCfgBlock), VideoCfg, P, kWaitsVideoInput},
    {SERVICE_AV_AUDIO_CFG, sizeof(AudioCfgBlock), AudioCfg, W, kWaitsNone},
    {SERVICE_AV_END_VIDEO_CFG, sizeof(EndVideoCfgBlock), EndVideoCfg, P, kWaitsVideoInput},
    {SERVICE_AV_VIDEO_GET_CFG, sizeof(VideoGetCfgBlock), VideoGetCfg, P, kWaitsVideoInput},
    {SERVICE_AV_AUDIO_START, sizeof(RoomAudioBlock), RoomAudio, W, kWaitsNone},
    {SERVICE_AV_VIDEO_START, sizeof(RoomVideoBlock), RoomVideo, P, kWaitsVideoInput},
    {SERVICE_AV_AUDIO_STOP, sizeof(RoomAudioBlock), RoomAudio, W, kWaitsNone},
    {SERVICE_AV_VIDEO_STOP, sizeof(RoomVideoBlock), RoomVideo, P, kWaitsVideoInput},
    {SERVICE_AV_VIDEO_VIRTUAL, sizeof(VideoVirtualBlock), VideoVirtual, P, kWaitsVideoInput},
    {SERVICE_AV_CLEAR_EXIT, sizeof(ClearExitBlock), ClearExit, ServiceState::kPartial,
     "ClearRoomVideo (video engines)"},
    {SERVICE_AV_AUDIO_OPP_START, sizeof(AudioOppStartBlock), AudioOppStart, W, kWaitsNone},
    {SERVICE_AV_VIDEO_OPP_START, sizeof(VideoOppStartBlock), VideoOppStart, P,
     "logic channels, video output engine"},
    {SERVICE_AV_VIDEO_CHG_HANDLE, sizeof(VideoChgHandleBlock), VideoChgHandle, P,
     kWaitsVideoOutput},
    {SERVICE_AV_VIDEO_CHG_LOCALHDL, sizeof(VideoChgLocalHdlBlock), VideoChgLocalHdl, P,
     kWaitsVideoInput},
    {SERVICE_AV_VIDEO_CHG_EFFACT, sizeof(VideoChgEffactBlock), VideoChgEffact, P,
     kWaitsVideoInput},
    {SERVICE_AV_VIDEO_PAINT_LOCAL, sizeof(VideoPaintLocalBlock), VideoPaintLocal, P,
     "video input engine, frame drawing"},
    {SERVICE_AV_VIDEO_PAINT_REMOTE, sizeof(VideoPaintRemoteBlock), VideoPaintRemote, P,
     kWaitsVideoOutput},
    {SERVICE_AV_AUDIO_OPP_STOP, sizeof(AudioOppStopBlock), AudioOppStop, W, kWaitsNone},
    {SERVICE_AV_VIDEO_OPP_STOP, sizeof(VideoOppStopBlock), VideoOppStop, P,
     "logic channels, video output engine"},
    {SERVICE_AV_AUDIO_LOCAL, sizeof(AudioLocalBlock), AudioLocal, W, kWaitsNone},
    {SERVICE_AV_VIDEO_LOCAL, sizeof(VideoLocalBlock), VideoLocal, P, kWaitsVideoInput},
    {SERVICE_AV_AUDIO_REMOTE, sizeof(AudioRemoteBlock), AudioRemote, W, kWaitsNone},
    {SERVICE_AV_VIDEO_REMOTE, sizeof(VideoRemoteBlock), VideoRemote, P, kWaitsVideoOutput},
    {SERVICE_AV_PHOTOAB_LOCAL, sizeof(RoomWindowQueryBlock), RoomWindowQuery, P,
     kWaitsVideoInput},
    {SERVICE_AV_PHOTOAB_REMOTE, sizeof(PartnerWindowQueryBlock), PartnerWindowQuery, P,
     kWaitsVideoOutput},
    {SERVICE_AV_FLUSH_VIDEO_DEV, sizeof(DeviceQueryBlock), FlushVideoDev, P, kWaitsVideoInput},
    {SERVICE_SET_SPEAKER_VOLUME, sizeof(RoomVolumeSetBlock), SetSpeakerVolume, W, kWaitsNone},
    {SERVICE_GET_SPEAKER_VOLUME, sizeof(VolumeGetBlock), GetSpeakerVolume, W, kWaitsNone},
    {SERVICE_SET_SPEAKER_ROOM_VOLUME, sizeof(SpeakerRoomVolumeSetBlock), SetSpeakerRoomVolume,
     W, kWaitsNone},
    {SERVICE_GET_SPEAKER_ROOM_VOLUME, sizeof(SpeakerRoomVolumeGetBlock), GetSpeakerRoomVolume,
     W, kWaitsNone},
    {SERVICE_SET_SYSPLAYER_VOLUME, sizeof(RoomVolumeSetBlock), SetRoomDeviceVolume, W,
     kWaitsNone},
    {SERVICE_GET_SYSPLAYER_VOLUME, sizeof(VolumeGetBlock), GetSysPlayerVolume, W, kWaitsNone},
    {SERVICE_SET_ROOM_ALL_VOLUME, sizeof(RoomAllVolumeBlock), SetRoomAllVolume, W, kWaitsNone},
    {SERVICE_GET_ROOM_ALL_VOLUME, sizeof(RoomAllVolumeBlock), GetRoomAllVolume, W, kWaitsNone},
    {SERVICE_SET_MIC_VOLUME, sizeof(RoomVolumeSetBlock), SetRoomDeviceVolume, W, kWaitsNone},
    {SERVICE_GET_MIC_VOLUME, sizeof(VolumeGetBlock), GetMicVolume, W, kWaitsNone},
    {SERVICE_SET_MIC_MUTE, sizeof(DeviceMuteBlock), SetMicMute, W, kWaitsNone},
    {SERVICE_SET_SOUND_MUTE, sizeof(SoundMuteBlock), SetSoundMute, W, kWaitsNone},
    {SERVICE_SET_PLAYER_MUTE, sizeof(DeviceMuteBlock), SetPlayerMute, W, kWaitsNone},
    {SERVICE_GET_MIC_MUTE, sizeof(DeviceMuteBlock), GetMicMute, W, kWaitsNone},
    {SERVICE_GET_SOUND_MUTE, sizeof(SoundMuteBlock), GetSoundMute, W, kWaitsNone},
    {SERVICE_GET_PLAYER_MUTE, sizeof(DeviceMuteBlock), GetPlayerMute, W, kWaitsNone},
    {SERVICE_SET_ROOM_ALL_MUTE, sizeof(FlagBlock), SetRoomAllMute, W, kWaitsNone},
    {SERVICE_GET_ROOM_ALL_MUTE, sizeof(FlagBlock), GetRoomAllMute, W, kWaitsNone},
    {SERVICE_SET_ROOM_MIC_MUTE, sizeof(FlagBlock), SetRoomMicMute, W, kWaitsNone},
    {SERVICE_GET_ROOM_MIC_MUTE, sizeof(FlagBlock), GetRoomMicMute, W, kWaitsNone},
    {SERVICE_CHK_SOUND_DEVICE, sizeof(ChkSoundDeviceBlock), ChkSoundDevice, W, kWaitsNone},
    {SERVICE_GET_SOUND_LEVEL, sizeof(SoundLevelBlock), SoundLevel, W, kWaitsNone},
    {SERVICE_GET_SOUND_DEVICE_NUM, sizeof(SoundDeviceNumBlock), SoundDeviceNum, W, kWaitsNone},
    {SERVICE_SET_SOUND_DEVICE, sizeof(SetSoundDeviceBlock), SetSoundDevice, W, kWaitsNone},
    {SERVICE_GET_RECORD_DEVICE_NAME, sizeof(DeviceNameBlock), DeviceName, W, kWaitsNone},
    {SERVICE_GET_PLAYOUT_DEVICE_NAME, sizeof(DeviceNameBlock), DeviceName, W, kWaitsNone},
    {SERVICE_GET_AUDIO_DEVICE_LIST, sizeof(AudioDeviceListBlock), AudioDeviceList, W,
     kWaitsNone},
    {SERVICE_GET_VIDEO_DEVICE_LIST, sizeof(VideoDeviceListBlock), OutputsOnly, P,
     "camera device listing"},
    {SERVICE_SHOW_VIDEO_AJUST, sizeof(ShowVideoAjustBlock), ShowVideoAjust, P,
     "camera settings dialog"},
    {SERVICE_IS_START_ENGINE, sizeof(RoomQueryBlock), RoomQuery, P, kWaitsAudioEngine},
    {SERVICE_IS_PHOTO_ABLE_LOCAL, sizeof(RoomWindowQueryBlock), RoomWindowQuery, P,
     kWaitsVideoInput},
    {SERVICE_IS_PHOTO_ABLE_REMOTE, sizeof(PartnerWindowQueryBlock), PartnerWindowQuery, P,
     kWaitsVideoOutput},
    {SERVICE_IS_START_AV_ENGINE, sizeof(RoomQueryBlock), RoomQuery, P, kWaitsAudioEngine},
    {SERVICE_IS_OPEN_AV_EFFACT, sizeof(RoomWindowQueryBlock), RoomWindowQuery, P,
     kWaitsVideoInput},
    {SERVICE_IS_VIDEO_DEV_INIT, sizeof(DeviceQueryBlock), IsVideoDevInit, P, kWaitsVideoInput},
    {SERVICE_AV_AUDIO_STOP_SAFE, 0, AudioStopSafe, W, kWaitsNone},
    {SERVICE_AV_VIDEO_START_TEST, sizeof(VideoStartTestBlock), VideoStartTest, P,
     kWaitsVideoInput},
    {SERVICE_AV_VIDEO_STOP_SAFE, sizeof(VideoStopSafeBlock), VideoStopSafe, P,
     kWaitsVideoInput},
    {SERVICE_SET_MIC_GREATER, sizeof(MicGreaterBlock), MicGreater, W, kWaitsNone},
    {SERVICE_GET_MIC_GREATER, sizeof(MicGreaterBlock), MicGreater, W, kWaitsNone},
    {SERVICE_SET_VIEW_FFT_ALL, sizeof(ByteBlock), SetViewFftAll, W, kWaitsNone},
    {SERVICE_GET_VIEW_FFT_ALL, sizeof(ByteBlock), GetViewFftAll, W, kWaitsNone},
    {SERVICE_SET_VIEW_FFT_ME, sizeof(ByteBlock), SetViewFftMe, W, kWaitsNone},
    {SERVICE_GET_VIEW_FFT_ME, sizeof(ByteBlock), GetViewFftMe, W, kWaitsNone},
    {SERVICE_SET_VIEW_FFT_WAV, sizeof(FftWavBlock), SetViewFftWav, P, kWaitsVideoOutput},
    {SERVICE_GET_VIEW_FFT_WAV, sizeof(FftWavBlock), GetViewFftWav, P, kWaitsVideoOutput},
    {SERVICE_NET_STATE_RUN_RATE, sizeof(ByteBlock), OutputsOnly, P,
     "video output engine, remote audio outputs"},
    {SERVICE_MIXER_CONTROL_INIT, sizeof(MixerControlInitBlock), MixerControlInit, P,
     kWaitsMixer},
    {SERVICE_MIXER_SET_TOTAL_VOLUME, sizeof(MixerValueBlock), MixerSetVolume, P, kWaitsMixer},
    {SERVICE_MIXER_GET_TOTAL_VOLUME, sizeof(MixerValueBlock), OutputsOnly, P, kWaitsMixer},
    {SERVICE_MIXER_SET_WAVOUT_VOLUME, sizeof(MixerValueBlock), MixerSetVolume, P, kWaitsMixer},
    {SERVICE_MIXER_GET_WAVOUT_VOLUME, sizeof(MixerValueBlock), OutputsOnly, P, kWaitsMixer},
    {SERVICE_MIXER_SET_OUTMIC_VOLUME, sizeof(MixerValueBlock), MixerSetVolume, P, kWaitsMixer},
    {SERVICE_MIXER_GET_OUTMIC_VOLUME, sizeof(MixerValueBlock), OutputsOnly, P, kWaitsMixer},
    {SERVICE_MIXER_SET_MIXER_VOLUME, sizeof(MixerValueBlock), MixerSetVolume, P, kWaitsMixer},
    {SERVICE_MIXER_GET_MIXER_VOLUME, sizeof(MixerValueBlock), OutputsOnly, P, kWaitsMixer},
    {SERVICE_MIXER_SET_INMIC_VOLUME, sizeof(MixerValueBlock), MixerSetVolume, P, kWaitsMixer},
    {SERVICE_MIXER_GET_INMIC_VOLUME, sizeof(MixerValueBlock), OutputsOnly, P, kWaitsMixer},
    {SERVICE_MIXER_SET_WAVIN_VOLUME, sizeof(MixerValueBlock), MixerSetVolume, P, kWaitsMixer},
    {SERVICE_MIXER_GET_WAVIN_VOLUME, sizeof(MixerValueBlock), OutputsOnly, P, kWaitsMixer},
    {SERVICE_MIXER_SET_TOTAL_MUTE, sizeof(MixerFlagBlock), MixerSetMute, P, kWaitsMixer},
    {SERVICE_MIXER_GET_TOTAL_MUTE, sizeof(MixerFlagBlock), OutputsOnly, P, kWaitsMixer},
    {SERVICE_MIXER_SET_WAVOUT_MUTE, sizeof(MixerFlagBlock), MixerSetMute, P, kWaitsMixer},
    {SERVICE_MIXER_GET_WAVOUT_MUTE, sizeof(MixerFlagBlock), OutputsOnly, P, kWaitsMixer},
    {SERVICE_MIXER_SET_OUTMIC_MUTE, sizeof(MixerFlagBlock), MixerSetMute, P, kWaitsMixer},
    {SERVICE_MIXER_GET_OUTMIC_MUTE, sizeof(MixerFlagBlock), OutputsOnly, P, kWaitsMixer},
    {SERVICE_MIXER_SET_MIXER_MUTE, sizeof(MixerFlagBlock), MixerSetMute, P, kWaitsMixer},
    {SERVICE_MIXER_GET_MIXER_MUTE, sizeof(MixerFlagBlock), OutputsOnly, P, kWaitsMixer},
    {SERVICE_MIXER_SET_INMIC_MUTE, sizeof(MixerFlagBlock), MixerSetMute, P, kWaitsMixer},
    {SERVICE_MIXER_GET_INMIC_MUTE, sizeof(MixerFlagBlock), OutputsOnly, P, kWaitsMixer},
    {SERVICE_MIXER_SET_SING_MODE, sizeof(MixerFlagBlock), OutputsOnly, P, kWaitsMixer},
    {SERVICE_MIXER_GET_SING_MODE, sizeof(MixerFlagBlock), OutputsOnly, P, kWaitsMixer},
    {SERVICE_MIXER_SET_CHAT_MODE, sizeof(MixerFlagBlock), OutputsOnly, P, kWaitsMixer},
    {SERVICE_MIXER_GET_CHAT_MODE, sizeof(MixerFlagBlock), OutputsOnly, P, kWaitsMixer},
    {SERVICE_MIXER_SET_PLAY_MODE, sizeof(MixerFlagBlock), OutputsOnly, P, kWaitsMixer},
    {SERVICE_MIXER_GET_PLAY_MODE, sizeof(MixerFlagBlock), OutputsOnly, P, kWaitsMixer},
    {SERVICE_MIXER_GET_CURR_MODE, sizeof(MixerValueBlock), OutputsOnly, P, kWaitsMixer},
    {SERVICE_MIXER_GET_TOTAL_ENABLE, sizeof(MixerEnableBlock), OutputsOnly, P, kWaitsMixer},
    {SERVICE_MIXER_GET_WAVOUT_ENABLE, sizeof(MixerEnableBlock), OutputsOnly, P, kWaitsMixer},
    {SERVICE_MIXER_GET_OUTMIC_ENABLE, sizeof(MixerEnableBlock), OutputsOnly, P, kWaitsMixer},
    {SERVICE_MIXER_GET_MIXER_ENABLE, sizeof(MixerEnableBlock), OutputsOnly, P, kWaitsMixer},
    {SERVICE_MIXER_GET_INMIC_ENABLE, sizeof(MixerEnableBlock), OutputsOnly, P, kWaitsMixer},
    {SERVICE_MIXER_GET_WAVIN_ENABLE, sizeof(MixerEnableBlock), OutputsOnly, P, kWaitsMixer},
};

// Runs at compile time. A row out of order, a missing or extra row, a null handler or a block size
// that differs from kServiceBlocks fails the static_assert. A new service therefore needs its row
// inserted at its id's position.
constexpr bool RowsMatchServices() {
  if (std::size(kRows) != kServiceCount) return false;
  for (size_t i = 0; i < kServiceCount; ++i) {
    if (kRows[i].id != kFirstServiceId + i) return false;
    if (kRows[i].blockBytes != kServiceBlocks[i].bytes) return false;
    if (kRows[i].handler == nullptr) return false;
  }
  return true;
}
static_assert(RowsMatchServices(), "one row per service id, in order, with its block size");

}  // namespace

namespace ServiceDispatch {

// The whole table in id order, for callers that list or inspect the rows.
std::span<const ServiceRow> Rows() { return kRows; }

const ServiceRow* FindRow(uint32_t serviceId) {
  // Ids outside the range return null before any indexing. For an id in range, kFirstServiceId + 3
  // gives &kRows[3].
  if (!IsServiceId(serviceId)) return nullptr;
  return &kRows[serviceId - kFirstServiceId];
}

int32_t Invoke(uint32_t serviceId, void* block) {
  const ServiceRow* row = FindRow(serviceId);
  if (row == nullptr) {
    // An unknown id is logged and returns 0, the same value a working handler returns.
    g_Logger.LogAssert("_Assert: %s, %d \n", "AVModule", kLineUnknownService);
    return 0;
  }
  // This one id logs a fixed text without the service name or the time; every other id logs both.
  if (serviceId == SERVICE_MIXER_SET_OUTMIC_MUTE) {
    g_Logger.LogAssert("AVModule::Invoke - SERVICE_MIXER_SET_OUTMIC_MUTE");
  } else {
    g_Logger.LogAssert("AVModule::Invoke - %s  time = %lld \n", ServiceName(serviceId),
                       LogTime());
  }
  // A null block is refused only when the row declares a size, so the 0-byte
  // SERVICE_AV_AUDIO_STOP_SAFE row runs with null.
  if (block == nullptr && row->blockBytes != 0) {
    g_Logger.LogAssert("_Assert: %s, %d \n", "AVModule", kLineNullBlock);
    return 0;
  }
  // The handler also gets the id, because several handlers serve more than one row.
  return row->handler(serviceId, static_cast<uint8_t*>(block));
}

}  // namespace ServiceDispatch

// ---- Device names ------------------------------------------------------------------------

std::u16string Utf8ToUtf16(std::string_view utf8) {
  // Malformed input never fails the conversion: each bad sequence becomes one U+FFFD and decoding
  // goes on.
  constexpr char16_t kReplacement = 0xFFFD;
  std::u16string out;
  // UTF-16 never needs more units than UTF-8 has bytes (1 to 3 bytes give one unit, 4 bytes give
  // two), so this reservation covers the result.
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    const uint8_t lead = static_cast<uint8_t>(utf8[i]);
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    // Continuation count, value bits of the lead byte, and the allowed range of the first
    // continuation byte (narrowed to exclude overlong forms, surrogates and > U+10FFFF).
    int trail;
    uint32_t code;
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    // C0 and C1 are left out because they could only encode values below 0x80. Example: C3 A9
    // gives code 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    if (lead >= 0xC2 && lead <= 0xDF) {
      trail = 1;
      code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      trail = 2;
      code = lead & 0x0F;
      // E0 needs a first trail byte from A0, so the overlong E0 80 80 is refused. ED stops at 9F,
      // which keeps U+D800..U+DFFF out.
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      trail = 3;
      code = lead & 0x07;
      // F0 needs 90 or more, which refuses overlong four-byte forms. F4 stops at 8F, which caps
      // the result at U+10FFFF.
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      out.push_back(kReplacement);  // stray continuation byte, C0, C1 or F5..FF
      ++i;
      continue;
    }
    size_t next = i + 1;
    bool complete = true;
    for (int k = 0; k < trail; ++k, ++next) {
      // Past the end the byte reads as 0, and the test below rejects that position anyway.
      const uint8_t byte = next < utf8.size() ? static_cast<uint8_t>(utf8[next]) : 0;
      if (next >= utf8.size() || byte < low || byte > high) {
        complete = false;
        break;
      }
      // Only the first trail byte has the narrowed range; later ones take the full 80..BF.
      low = 0x80;
      high = 0xBF;
      code = (code << 6) | (byte & 0x3F);
    }
    // An incomplete sequence is one replacement; the offending byte starts the next one.
    i = next;
    // Example: E2 41 breaks at 41 with next = i + 1, so one U+FFFD is written and 41 is then
    // decoded as 'A' on the next pass.
    if (!complete) {
      out.push_back(kReplacement);
    } else if (code >= 0x10000) {
      code -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(code));
    }
  }
  return out;
}

// Returns a view into name, so the result must not outlive that string. The limit of kNameUnits -
// 1 leaves at least one unit for the zero that WriteNameSlot writes after the name.
std::u16string_view FitName(std::u16string_view name) {
  constexpr size_t kMaxUnits = kNameUnits - 1;
  if (name.size() <= kMaxUnits) return name;
  size_t units = kMaxUnits;
  const char16_t last = name[units - 1];
  // If the cut would end on a high surrogate, that unit is dropped as well. The result is then
  // kNameUnits - 2 units long instead of holding half a pair.
  if (last >= 0xD800 && last <= 0xDBFF) --units;  // keep a surrogate pair whole
  return name.substr(0, units);
}

// Decodes, then truncates in place with the same rule the slot writer uses, so a stored name and
// the slot contents agree.
std::u16string Utf8ToUtf16Name(std::string_view utf8) {
  std::u16string name = Utf8ToUtf16(utf8);
  name.resize(FitName(name).size());
  return name;
}

// Writes exactly kNameUnits units: the fitted name in native byte order, then zeros to the end.
// The slot therefore always ends with at least one zero unit, and nothing from an earlier name
// remains.
void WriteNameSlot(void* slot, std::u16string_view name) {
  const std::u16string_view fitted = FitName(name);
  uint8_t* bytes = static_cast<uint8_t*>(slot);
  // An empty view may have a null data pointer, which memcpy must not receive even with a zero
  // size.
  if (!fitted.empty()) std::memcpy(bytes, fitted.data(), fitted.size() * sizeof(char16_t));
  std::memset(bytes + fitted.size() * sizeof(char16_t), 0,
              (kNameUnits - fitted.size()) * sizeof(char16_t));
}
