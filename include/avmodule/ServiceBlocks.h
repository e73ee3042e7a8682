// Argument blocks of IModule::Invoke: one layout per service.
//
// Contract:
// - A block is host-owned memory, little-endian, with every field at a fixed byte offset
//   from the block's start; inputs and outputs share the block. The layouts below are packed
//   structs whose offsets are checked at compile time; `reserved` members are gaps that the
//   module never reads or writes, and the module reads or writes only the fields that its
//   service documents (in, out or in/out below).
// - Blocks may be unaligned: read and write fields with LoadField / StoreField (memcpy),
//   never through a cast pointer. AV_BLOCK_GET / AV_BLOCK_SET name a field of a layout.
// - Window handles are 32-bit ids (HostWindow). A name slot holds at most 127 UTF-16 units
//   and a terminating zero in 128 units (256 bytes).
// - ServiceBlockSize(id) is the byte size of a service's block (0 for a service without
//   one, SERVICE_AV_AUDIO_STOP_SAFE); a block of that size holds every field the service
//   touches.
// - Everything here is constexpr or a pure function; any thread.
#pragma once

#include <avmodule/Module.h>
#include <avmodule/ServiceIds.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

static_assert(std::endian::native == std::endian::little,
              "argument blocks are little-endian and are accessed in native order");

namespace avmodule {

constexpr size_t kNameUnits = 128;                       // UTF-16 units of a name slot
constexpr size_t kNameSlotBytes = kNameUnits * sizeof(char16_t);
constexpr size_t kMaxListedNames = 10;                   // slots of the device-list blocks

template <typename T>
inline T LoadField(const void* block, size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const uint8_t*>(block) + offset, sizeof(T));
  return value;
}

template <typename T>
inline void StoreField(void* block, size_t offset, T value) {
  std::memcpy(static_cast<uint8_t*>(block) + offset, &value, sizeof(T));
}

}  // namespace avmodule

#define AV_BLOCK_GET(Layout, field, block) \
  ::avmodule::LoadField<decltype(Layout::field)>((block), offsetof(Layout, field))
#define AV_BLOCK_SET(Layout, field, block, value) \
  ::avmodule::StoreField<decltype(Layout::field)>((block), offsetof(Layout, field), (value))

#define AV_FIELD_AT(Layout, field, offset) static_assert(offsetof(Layout, field) == (offset))
#define AV_BLOCK_BYTES(Layout, bytes) static_assert(sizeof(Layout) == (bytes))

namespace avmodule {

#pragma pack(push, 1)

// ---- Relay link ------------------------------------------------------------------------

// SERVICE_AV_RELAY_REQ
struct RelayReqBlock {
  int64_t libSymbolTime;  // out: the relay library's build time
};
AV_FIELD_AT(RelayReqBlock, libSymbolTime, 0);
AV_BLOCK_BYTES(RelayReqBlock, 8);

// SERVICE_AV_RELAY_CFG: the four values of RelayManger::Config, in order.
struct RelayCfgBlock {
  uint32_t value0;      // in
  uint32_t value1;      // in
  uint16_t value2;      // in
  uint8_t reserved[2];
  uint32_t value3;      // in
};
AV_FIELD_AT(RelayCfgBlock, value0, 0);
AV_FIELD_AT(RelayCfgBlock, value1, 4);
AV_FIELD_AT(RelayCfgBlock, value2, 8);
AV_FIELD_AT(RelayCfgBlock, value3, 12);
AV_BLOCK_BYTES(RelayCfgBlock, 16);

// SERVICE_AV_RELAY_CONN
struct RelayConnBlock {
  uint32_t roomId;  // in
};
AV_FIELD_AT(RelayConnBlock, roomId, 0);
AV_BLOCK_BYTES(RelayConnBlock, 4);

// ---- Camera and audio configuration --------------------------------------------------

// SERVICE_AV_VIDEO_CFG
struct VideoCfgBlock {
  int32_t width;        // in
  int32_t height;       // in
  int32_t qpConstant;   // in: quantiser
  int32_t deviceId;     // in: camera index
  int32_t qualityMode;  // in
};
AV_FIELD_AT(VideoCfgBlock, width, 0);
AV_FIELD_AT(VideoCfgBlock, height, 4);
AV_FIELD_AT(VideoCfgBlock, qpConstant, 8);
AV_FIELD_AT(VideoCfgBlock, deviceId, 12);
AV_FIELD_AT(VideoCfgBlock, qualityMode, 16);
AV_BLOCK_BYTES(VideoCfgBlock, 20);

// SERVICE_AV_AUDIO_CFG: -1 leaves a device unchanged.
struct AudioCfgBlock {
  int32_t inputDevice;   // in: capture device index
  int32_t outputDevice;  // in: playback device index
};
AV_FIELD_AT(AudioCfgBlock, inputDevice, 0);
AV_FIELD_AT(AudioCfgBlock, outputDevice, 4);
AV_BLOCK_BYTES(AudioCfgBlock, 8);

// SERVICE_AV_END_VIDEO_CFG: the camera index sits where SERVICE_AV_VIDEO_CFG has it.
struct EndVideoCfgBlock {
  uint8_t reserved[12];
  int32_t deviceId;  // in
};
AV_FIELD_AT(EndVideoCfgBlock, deviceId, 12);
AV_BLOCK_BYTES(EndVideoCfgBlock, 16);

// SERVICE_AV_VIDEO_GET_CFG
struct VideoGetCfgBlock {
  int32_t width;       // out
  int32_t height;      // out
  int32_t qpConstant;  // out
  int32_t deviceId;    // in
};
AV_FIELD_AT(VideoGetCfgBlock, width, 0);
AV_FIELD_AT(VideoGetCfgBlock, height, 4);
AV_FIELD_AT(VideoGetCfgBlock, qpConstant, 8);
AV_FIELD_AT(VideoGetCfgBlock, deviceId, 12);
AV_BLOCK_BYTES(VideoGetCfgBlock, 16);

// ---- Room media -----------------------------------------------------------------------

// SERVICE_AV_AUDIO_START, SERVICE_AV_AUDIO_STOP
struct RoomAudioBlock {
  int32_t roomId;   // in
  uint8_t logicId;  // in
};
AV_FIELD_AT(RoomAudioBlock, roomId, 0);
AV_FIELD_AT(RoomAudioBlock, logicId, 4);
AV_BLOCK_BYTES(RoomAudioBlock, 5);

// SERVICE_AV_VIDEO_START, SERVICE_AV_VIDEO_STOP
struct RoomVideoBlock {
  int32_t roomId;     // in
  HostWindow hwnd;    // in: local preview window
  int32_t deviceId;   // in
};
AV_FIELD_AT(RoomVideoBlock, roomId, 0);
AV_FIELD_AT(RoomVideoBlock, hwnd, 4);
AV_FIELD_AT(RoomVideoBlock, deviceId, 8);
AV_BLOCK_BYTES(RoomVideoBlock, 12);

// SERVICE_AV_VIDEO_VIRTUAL
struct VideoVirtualBlock {
  int32_t deviceId;   // in
  uint8_t isVirtual;  // out
};
AV_FIELD_AT(VideoVirtualBlock, deviceId, 0);
AV_FIELD_AT(VideoVirtualBlock, isVirtual, 4);
AV_BLOCK_BYTES(VideoVirtualBlock, 5);

// SERVICE_AV_CLEAR_EXIT
struct ClearExitBlock {
  int32_t roomId;  // in
  uint8_t ok;      // out
};
AV_FIELD_AT(ClearExitBlock, roomId, 0);
AV_FIELD_AT(ClearExitBlock, ok, 4);
AV_BLOCK_BYTES(ClearExitBlock, 5);

// ---- Remote partners -----------------------------------------------------------------

// SERVICE_AV_AUDIO_OPP_START
struct AudioOppStartBlock {
  int64_t channelKey;  // in: passed unchanged to the relay library
  int32_t roomId;      // in
  int32_t uin;         // in
  uint8_t logicId;     // in/out: the relay library may replace it
};
AV_FIELD_AT(AudioOppStartBlock, channelKey, 0);
AV_FIELD_AT(AudioOppStartBlock, roomId, 8);
AV_FIELD_AT(AudioOppStartBlock, uin, 12);
AV_FIELD_AT(AudioOppStartBlock, logicId, 16);
AV_BLOCK_BYTES(AudioOppStartBlock, 17);

// SERVICE_AV_VIDEO_OPP_START
struct VideoOppStartBlock {
  int64_t channelKey;   // in
  int32_t roomId;       // in
  int32_t uin;          // in
  uint8_t logicId;      // in/out
  uint8_t reserved[3];
  HostWindow hwnd;      // in: partner window, 0 = none
  int32_t width;        // in
  int32_t height;       // in
  int32_t qpConstant;   // in
  int32_t qualityMode;  // in
};
AV_FIELD_AT(VideoOppStartBlock, channelKey, 0);
AV_FIELD_AT(VideoOppStartBlock, roomId, 8);
AV_FIELD_AT(VideoOppStartBlock, uin, 12);
AV_FIELD_AT(VideoOppStartBlock, logicId, 16);
AV_FIELD_AT(VideoOppStartBlock, hwnd, 20);
AV_FIELD_AT(VideoOppStartBlock, width, 24);
AV_FIELD_AT(VideoOppStartBlock, height, 28);
AV_FIELD_AT(VideoOppStartBlock, qpConstant, 32);
AV_FIELD_AT(VideoOppStartBlock, qualityMode, 36);
AV_BLOCK_BYTES(VideoOppStartBlock, 40);

// SERVICE_AV_VIDEO_CHG_HANDLE
struct VideoChgHandleBlock {
  int32_t roomId;       // in
  int32_t uin;          // in
  int32_t width;        // in
  int32_t height;       // in
  HostWindow newHwnd;   // in: 0 does nothing
  HostWindow oldHwnd;   // in
};
AV_FIELD_AT(VideoChgHandleBlock, roomId, 0);
AV_FIELD_AT(VideoChgHandleBlock, uin, 4);
AV_FIELD_AT(VideoChgHandleBlock, width, 8);
AV_FIELD_AT(VideoChgHandleBlock, height, 12);
AV_FIELD_AT(VideoChgHandleBlock, newHwnd, 16);
AV_FIELD_AT(VideoChgHandleBlock, oldHwnd, 20);
AV_BLOCK_BYTES(VideoChgHandleBlock, 24);

// SERVICE_AV_VIDEO_CHG_LOCALHDL
struct VideoChgLocalHdlBlock {
  int32_t roomId;      // in
  HostWindow newHwnd;  // in
  HostWindow oldHwnd;  // in
};
AV_FIELD_AT(VideoChgLocalHdlBlock, roomId, 0);
AV_FIELD_AT(VideoChgLocalHdlBlock, newHwnd, 4);
AV_FIELD_AT(VideoChgLocalHdlBlock, oldHwnd, 8);
AV_BLOCK_BYTES(VideoChgLocalHdlBlock, 12);

// SERVICE_AV_VIDEO_CHG_EFFACT
struct VideoChgEffactBlock {
  int32_t roomId;   // in
  HostWindow hwnd;  // in: local window
  uint8_t on;       // in
};
AV_FIELD_AT(VideoChgEffactBlock, roomId, 0);
AV_FIELD_AT(VideoChgEffactBlock, hwnd, 4);
AV_FIELD_AT(VideoChgEffactBlock, on, 8);
AV_BLOCK_BYTES(VideoChgEffactBlock, 9);

// SERVICE_AV_VIDEO_PAINT_LOCAL
struct VideoPaintLocalBlock {
  int32_t roomId;   // in
  HostWindow hwnd;  // in
  uint8_t painted;  // out
};
AV_FIELD_AT(VideoPaintLocalBlock, roomId, 0);
AV_FIELD_AT(VideoPaintLocalBlock, hwnd, 4);
AV_FIELD_AT(VideoPaintLocalBlock, painted, 8);
AV_BLOCK_BYTES(VideoPaintLocalBlock, 9);

// SERVICE_AV_VIDEO_PAINT_REMOTE
struct VideoPaintRemoteBlock {
  int32_t roomId;   // in
  int32_t uin;      // in
  HostWindow hwnd;  // in
  uint8_t painted;  // out
};
AV_FIELD_AT(VideoPaintRemoteBlock, roomId, 0);
AV_FIELD_AT(VideoPaintRemoteBlock, uin, 4);
AV_FIELD_AT(VideoPaintRemoteBlock, hwnd, 8);
AV_FIELD_AT(VideoPaintRemoteBlock, painted, 12);
AV_BLOCK_BYTES(VideoPaintRemoteBlock, 13);

// SERVICE_AV_AUDIO_OPP_STOP
struct AudioOppStopBlock {
  int32_t roomId;   // in
  int32_t uin;      // in
  uint8_t logicId;  // in
};
AV_FIELD_AT(AudioOppStopBlock, roomId, 0);
AV_FIELD_AT(AudioOppStopBlock, uin, 4);
AV_FIELD_AT(AudioOppStopBlock, logicId, 8);
AV_BLOCK_BYTES(AudioOppStopBlock, 9);

// SERVICE_AV_VIDEO_OPP_STOP
struct VideoOppStopBlock {
  int32_t roomId;       // in
  int32_t uin;          // in
  uint8_t logicId;      // in
  uint8_t reserved[3];
  HostWindow hwnd;      // in: partner window
};
AV_FIELD_AT(VideoOppStopBlock, roomId, 0);
AV_FIELD_AT(VideoOppStopBlock, uin, 4);
AV_FIELD_AT(VideoOppStopBlock, logicId, 8);
AV_FIELD_AT(VideoOppStopBlock, hwnd, 12);
AV_BLOCK_BYTES(VideoOppStopBlock, 16);

// ---- Pause and continue (flag nonzero pauses, zero continues) ------------------------

// SERVICE_AV_AUDIO_LOCAL
struct AudioLocalBlock {
  int32_t roomId;  // in
  uint8_t pause;   // in
};
AV_FIELD_AT(AudioLocalBlock, roomId, 0);
AV_FIELD_AT(AudioLocalBlock, pause, 4);
AV_BLOCK_BYTES(AudioLocalBlock, 5);

// SERVICE_AV_VIDEO_LOCAL
struct VideoLocalBlock {
  int32_t roomId;   // in
  HostWindow hwnd;  // in
  uint8_t pause;    // in
};
AV_FIELD_AT(VideoLocalBlock, roomId, 0);
AV_FIELD_AT(VideoLocalBlock, hwnd, 4);
AV_FIELD_AT(VideoLocalBlock, pause, 8);
AV_BLOCK_BYTES(VideoLocalBlock, 9);

// SERVICE_AV_AUDIO_REMOTE
struct AudioRemoteBlock {
  int32_t roomId;  // in
  int32_t uin;     // in
  uint8_t pause;   // in
};
AV_FIELD_AT(AudioRemoteBlock, roomId, 0);
AV_FIELD_AT(AudioRemoteBlock, uin, 4);
AV_FIELD_AT(AudioRemoteBlock, pause, 8);
AV_BLOCK_BYTES(AudioRemoteBlock, 9);

// SERVICE_AV_VIDEO_REMOTE
struct VideoRemoteBlock {
  int32_t roomId;   // in
  int32_t uin;      // in
  HostWindow hwnd;  // in
  uint8_t pause;    // in
};
AV_FIELD_AT(VideoRemoteBlock, roomId, 0);
AV_FIELD_AT(VideoRemoteBlock, uin, 4);
AV_FIELD_AT(VideoRemoteBlock, hwnd, 8);
AV_FIELD_AT(VideoRemoteBlock, pause, 12);
AV_BLOCK_BYTES(VideoRemoteBlock, 13);

// ---- Queries ----------------------------------------------------------------------------

// SERVICE_AV_PHOTOAB_LOCAL, SERVICE_IS_PHOTO_ABLE_LOCAL, SERVICE_IS_OPEN_AV_EFFACT
struct RoomWindowQueryBlock {
  int32_t roomId;   // in
  HostWindow hwnd;  // in
  uint8_t result;   // out
};
AV_FIELD_AT(RoomWindowQueryBlock, roomId, 0);
AV_FIELD_AT(RoomWindowQueryBlock, hwnd, 4);
AV_FIELD_AT(RoomWindowQueryBlock, result, 8);
AV_BLOCK_BYTES(RoomWindowQueryBlock, 9);

// SERVICE_AV_PHOTOAB_REMOTE, SERVICE_IS_PHOTO_ABLE_REMOTE
struct PartnerWindowQueryBlock {
  int32_t roomId;   // in
  int32_t uin;      // in
  HostWindow hwnd;  // in
  uint8_t result;   // out
};
AV_FIELD_AT(PartnerWindowQueryBlock, roomId, 0);
AV_FIELD_AT(PartnerWindowQueryBlock, uin, 4);
AV_FIELD_AT(PartnerWindowQueryBlock, hwnd, 8);
AV_FIELD_AT(PartnerWindowQueryBlock, result, 12);
AV_BLOCK_BYTES(PartnerWindowQueryBlock, 13);

// SERVICE_IS_START_ENGINE, SERVICE_IS_START_AV_ENGINE
struct RoomQueryBlock {
  int32_t roomId;  // in
  uint8_t result;  // out
};
AV_FIELD_AT(RoomQueryBlock, roomId, 0);
AV_FIELD_AT(RoomQueryBlock, result, 4);
AV_BLOCK_BYTES(RoomQueryBlock, 5);

// ---- Camera -----------------------------------------------------------------------------

// SERVICE_AV_FLUSH_VIDEO_DEV, SERVICE_IS_VIDEO_DEV_INIT
struct DeviceQueryBlock {
  int32_t deviceId;  // in
  uint8_t result;    // out
};
AV_FIELD_AT(DeviceQueryBlock, deviceId, 0);
AV_FIELD_AT(DeviceQueryBlock, result, 4);
AV_BLOCK_BYTES(DeviceQueryBlock, 5);

// SERVICE_AV_VIDEO_START_TEST
struct VideoStartTestBlock {
  int32_t deviceId;        // in
  HostWindow hwnd;         // in: preview window
  uint32_t captureStatus;  // out: written only when the camera has an engine
  uint8_t started;         // out
};
AV_FIELD_AT(VideoStartTestBlock, deviceId, 0);
AV_FIELD_AT(VideoStartTestBlock, hwnd, 4);
AV_FIELD_AT(VideoStartTestBlock, captureStatus, 8);
AV_FIELD_AT(VideoStartTestBlock, started, 12);
AV_BLOCK_BYTES(VideoStartTestBlock, 13);

// SERVICE_AV_VIDEO_STOP_SAFE
struct VideoStopSafeBlock {
  int32_t deviceId;  // in
  HostWindow hwnd;   // in
  uint8_t result;    // out
};
AV_FIELD_AT(VideoStopSafeBlock, deviceId, 0);
AV_FIELD_AT(VideoStopSafeBlock, hwnd, 4);
AV_FIELD_AT(VideoStopSafeBlock, result, 8);
AV_BLOCK_BYTES(VideoStopSafeBlock, 9);

// SERVICE_SHOW_VIDEO_AJUST
struct ShowVideoAjustBlock {
  HostWindow ownerHwnd;  // in
  int32_t deviceId;      // in
};
AV_FIELD_AT(ShowVideoAjustBlock, ownerHwnd, 0);
AV_FIELD_AT(ShowVideoAjustBlock, deviceId, 4);
AV_BLOCK_BYTES(ShowVideoAjustBlock, 8);

// ---- Speaker, playback and microphone volumes (0..255) -------------------------------

// SERVICE_SET_SPEAKER_VOLUME, SERVICE_SET_SYSPLAYER_VOLUME, SERVICE_SET_MIC_VOLUME
struct RoomVolumeSetBlock {
  int32_t roomId;  // in
  int32_t volume;  // in
};
AV_FIELD_AT(RoomVolumeSetBlock, roomId, 0);
AV_FIELD_AT(RoomVolumeSetBlock, volume, 4);
AV_BLOCK_BYTES(RoomVolumeSetBlock, 8);

// SERVICE_GET_SPEAKER_VOLUME, SERVICE_GET_SYSPLAYER_VOLUME, SERVICE_GET_MIC_VOLUME
struct VolumeGetBlock {
  uint8_t reserved[4];
  int32_t volume;  // out
};
AV_FIELD_AT(VolumeGetBlock, volume, 4);
AV_BLOCK_BYTES(VolumeGetBlock, 8);

// SERVICE_SET_SPEAKER_ROOM_VOLUME
struct SpeakerRoomVolumeSetBlock {
  int32_t roomId;   // in
  uint32_t volume;  // in
};
AV_FIELD_AT(SpeakerRoomVolumeSetBlock, roomId, 0);
AV_FIELD_AT(SpeakerRoomVolumeSetBlock, volume, 4);
AV_BLOCK_BYTES(SpeakerRoomVolumeSetBlock, 8);

// SERVICE_GET_SPEAKER_ROOM_VOLUME
struct SpeakerRoomVolumeGetBlock {
  int32_t roomId;  // in
  int32_t volume;  // out
};
AV_FIELD_AT(SpeakerRoomVolumeGetBlock, roomId, 0);
AV_FIELD_AT(SpeakerRoomVolumeGetBlock, volume, 4);
AV_BLOCK_BYTES(SpeakerRoomVolumeGetBlock, 8);

// SERVICE_SET_ROOM_ALL_VOLUME (in), SERVICE_GET_ROOM_ALL_VOLUME (out)
struct RoomAllVolumeBlock {
  int32_t volume;
};
AV_FIELD_AT(RoomAllVolumeBlock, volume, 0);
AV_BLOCK_BYTES(RoomAllVolumeBlock, 4);

// ---- Mutes ------------------------------------------------------------------------------

// SERVICE_SET_MIC_MUTE, SERVICE_SET_PLAYER_MUTE (mute in, ok out);
// SERVICE_GET_MIC_MUTE, SERVICE_GET_PLAYER_MUTE (both out)
struct DeviceMuteBlock {
  uint8_t reserved[4];
  uint8_t mute;
  uint8_t ok;  // out
};
AV_FIELD_AT(DeviceMuteBlock, mute, 4);
AV_FIELD_AT(DeviceMuteBlock, ok, 5);
AV_BLOCK_BYTES(DeviceMuteBlock, 6);

// SERVICE_SET_SOUND_MUTE (mute in), SERVICE_GET_SOUND_MUTE (mute out)
struct SoundMuteBlock {
  int32_t roomId;  // in
  uint8_t mute;
  uint8_t ok;  // out: 1
};
AV_FIELD_AT(SoundMuteBlock, roomId, 0);
AV_FIELD_AT(SoundMuteBlock, mute, 4);
AV_FIELD_AT(SoundMuteBlock, ok, 5);
AV_BLOCK_BYTES(SoundMuteBlock, 6);

// SERVICE_SET/GET_ROOM_ALL_MUTE, SERVICE_SET/GET_ROOM_MIC_MUTE (value in for set, out for
// get)
struct FlagBlock {
  uint8_t value;
  uint8_t ok;  // out: 1
};
AV_FIELD_AT(FlagBlock, value, 0);
AV_FIELD_AT(FlagBlock, ok, 1);
AV_BLOCK_BYTES(FlagBlock, 2);

// ---- Sound devices --------------------------------------------------------------------

// SERVICE_CHK_SOUND_DEVICE
struct ChkSoundDeviceBlock {
  uint8_t on;  // in
};
AV_FIELD_AT(ChkSoundDeviceBlock, on, 0);
AV_BLOCK_BYTES(ChkSoundDeviceBlock, 1);

// SERVICE_GET_SOUND_LEVEL
struct SoundLevelBlock {
  int32_t playbackLevel;  // out
  int32_t captureLevel;   // out
};
AV_FIELD_AT(SoundLevelBlock, playbackLevel, 0);
AV_FIELD_AT(SoundLevelBlock, captureLevel, 4);
AV_BLOCK_BYTES(SoundLevelBlock, 8);

// SERVICE_GET_SOUND_DEVICE_NUM
struct SoundDeviceNumBlock {
  int32_t playoutCount;  // out
  int32_t recordCount;   // out
};
AV_FIELD_AT(SoundDeviceNumBlock, playoutCount, 0);
AV_FIELD_AT(SoundDeviceNumBlock, recordCount, 4);
AV_BLOCK_BYTES(SoundDeviceNumBlock, 8);

// SERVICE_SET_SOUND_DEVICE: -1 leaves a device unchanged (note the order: playback first).
struct SetSoundDeviceBlock {
  int32_t playbackIndex;  // in
  int32_t captureIndex;   // in
};
AV_FIELD_AT(SetSoundDeviceBlock, playbackIndex, 0);
AV_FIELD_AT(SetSoundDeviceBlock, captureIndex, 4);
AV_BLOCK_BYTES(SetSoundDeviceBlock, 8);

// SERVICE_GET_RECORD_DEVICE_NAME, SERVICE_GET_PLAYOUT_DEVICE_NAME
struct DeviceNameBlock {
  int32_t index;                // in
  char16_t name[kNameUnits];    // out
};
AV_FIELD_AT(DeviceNameBlock, index, 0);
AV_FIELD_AT(DeviceNameBlock, name, 4);
AV_BLOCK_BYTES(DeviceNameBlock, 4 + 256);

// SERVICE_GET_AUDIO_DEVICE_LIST
struct AudioDeviceListBlock {
  int32_t count;                                  // out: at most 10
  char16_t names[kMaxListedNames][kNameUnits];    // out: the first `count` slots
  uint8_t recordDevices;                          // in: nonzero record, 0 playout
};
AV_FIELD_AT(AudioDeviceListBlock, count, 0);
AV_FIELD_AT(AudioDeviceListBlock, names, 4);
AV_FIELD_AT(AudioDeviceListBlock, recordDevices, 2564);
AV_BLOCK_BYTES(AudioDeviceListBlock, 2565);

// SERVICE_GET_VIDEO_DEVICE_LIST
struct VideoDeviceListBlock {
  int32_t count;                                  // out: at most 10
  char16_t names[kMaxListedNames][kNameUnits];    // out
};
AV_FIELD_AT(VideoDeviceListBlock, count, 0);
AV_FIELD_AT(VideoDeviceListBlock, names, 4);
AV_BLOCK_BYTES(VideoDeviceListBlock, 2564);

// SERVICE_AV_AUDIO_STOP_SAFE has no block (a null pointer is accepted).

// ---- Display settings and status ------------------------------------------------------

// SERVICE_SET_MIC_GREATER, SERVICE_GET_MIC_GREATER
struct MicGreaterBlock {
  uint8_t reserved[1];
  uint8_t ok;  // out: 1
};
AV_FIELD_AT(MicGreaterBlock, ok, 1);
AV_BLOCK_BYTES(MicGreaterBlock, 2);

// SERVICE_SET/GET_VIEW_FFT_ALL, SERVICE_SET/GET_VIEW_FFT_ME (in for set, out for get),
// SERVICE_NET_STATE_RUN_RATE (out)
struct ByteBlock {
  uint8_t value;
};
AV_FIELD_AT(ByteBlock, value, 0);
AV_BLOCK_BYTES(ByteBlock, 1);

// SERVICE_SET_VIEW_FFT_WAV (show in), SERVICE_GET_VIEW_FFT_WAV (show out)
struct FftWavBlock {
  int32_t roomId;  // in
  int32_t uin;     // in
  uint8_t show;
};
AV_FIELD_AT(FftWavBlock, roomId, 0);
AV_FIELD_AT(FftWavBlock, uin, 4);
AV_FIELD_AT(FftWavBlock, show, 8);
AV_BLOCK_BYTES(FftWavBlock, 9);

// ---- Sound-card mixer -----------------------------------------------------------------

// SERVICE_MIXER_CONTROL_INIT
struct MixerControlInitBlock {
  HostWindow notifyHwnd;  // in: 0 = none
};
AV_FIELD_AT(MixerControlInitBlock, notifyHwnd, 0);
AV_BLOCK_BYTES(MixerControlInitBlock, 4);

// SERVICE_MIXER_SET_*_VOLUME (volume in), SERVICE_MIXER_GET_*_VOLUME (volume out),
// SERVICE_MIXER_GET_CURR_MODE (mode out: 0 sing, 1 chat, 2 play, 3 none)
struct MixerValueBlock {
  int32_t value;
  uint8_t ok;  // out
};
AV_FIELD_AT(MixerValueBlock, value, 0);
AV_FIELD_AT(MixerValueBlock, ok, 4);
AV_BLOCK_BYTES(MixerValueBlock, 5);

// SERVICE_MIXER_SET_*_MUTE (flag in), SERVICE_MIXER_GET_*_MUTE and
// SERVICE_MIXER_GET_*_MODE (flag out), SERVICE_MIXER_SET_*_MODE (ok only)
struct MixerFlagBlock {
  uint8_t flag;
  uint8_t ok;  // out
};
AV_FIELD_AT(MixerFlagBlock, flag, 0);
AV_FIELD_AT(MixerFlagBlock, ok, 1);
AV_BLOCK_BYTES(MixerFlagBlock, 2);

// SERVICE_MIXER_GET_*_ENABLE
struct MixerEnableBlock {
  uint8_t enabled;  // out
};
AV_FIELD_AT(MixerEnableBlock, enabled, 0);
AV_BLOCK_BYTES(MixerEnableBlock, 1);

#pragma pack(pop)

// ---- Block size of every service ------------------------------------------------------

struct ServiceBlockInfo {
  uint32_t id;
  uint32_t bytes;
};

// Indexed by id - kFirstServiceId.
inline constexpr ServiceBlockInfo kServiceBlocks[kServiceCount] = {
    {SERVICE_AV_RELAY_REQ, sizeof(RelayReqBlock)},
    {SERVICE_AV_RELAY_CFG, sizeof(RelayCfgBlock)},
    {SERVICE_AV_RELAY_CONN, sizeof(RelayConnBlock)},
    {SERVICE_AV_VIDEO_CFG, sizeof(VideoCfgBlock)},
    {SERVICE_AV_AUDIO_CFG, sizeof(AudioCfgBlock)},
    {SERVICE_AV_END_VIDEO_CFG, sizeof(EndVideoCfgBlock)},
    {SERVICE_AV_VIDEO_GET_CFG, sizeof(VideoGetCfgBlock)},
    {SERVICE_AV_AUDIO_START, sizeof(RoomAudioBlock)},
    {SERVICE_AV_VIDEO_START, sizeof(RoomVideoBlock)},
    {SERVICE_AV_AUDIO_STOP, sizeof(RoomAudioBlock)},
    {SERVICE_AV_VIDEO_STOP, sizeof(RoomVideoBlock)},
    {SERVICE_AV_VIDEO_VIRTUAL, sizeof(VideoVirtualBlock)},
    {SERVICE_AV_CLEAR_EXIT, sizeof(ClearExitBlock)},
    {SERVICE_AV_AUDIO_OPP_START, sizeof(AudioOppStartBlock)},
    {SERVICE_AV_VIDEO_OPP_START, sizeof(VideoOppStartBlock)},
    {SERVICE_AV_VIDEO_CHG_HANDLE, sizeof(VideoChgHandleBlock)},
    {SERVICE_AV_VIDEO_CHG_LOCALHDL, sizeof(VideoChgLocalHdlBlock)},
    {SERVICE_AV_VIDEO_CHG_EFFACT, sizeof(VideoChgEffactBlock)},
    {SERVICE_AV_VIDEO_PAINT_LOCAL, sizeof(VideoPaintLocalBlock)},
    {SERVICE_AV_VIDEO_PAINT_REMOTE, sizeof(VideoPaintRemoteBlock)},
    {SERVICE_AV_AUDIO_OPP_STOP, sizeof(AudioOppStopBlock)},
    {SERVICE_AV_VIDEO_OPP_STOP, sizeof(VideoOppStopBlock)},
    {SERVICE_AV_AUDIO_LOCAL, sizeof(AudioLocalBlock)},
    {SERVICE_AV_VIDEO_LOCAL, sizeof(VideoLocalBlock)},
    {SERVICE_AV_AUDIO_REMOTE, sizeof(AudioRemoteBlock)},
    {SERVICE_AV_VIDEO_REMOTE, sizeof(VideoRemoteBlock)},
    {SERVICE_AV_PHOTOAB_LOCAL, sizeof(RoomWindowQueryBlock)},
    {SERVICE_AV_PHOTOAB_REMOTE, sizeof(PartnerWindowQueryBlock)},
    {SERVICE_AV_FLUSH_VIDEO_DEV, sizeof(DeviceQueryBlock)},
    {SERVICE_SET_SPEAKER_VOLUME, sizeof(RoomVolumeSetBlock)},
    {SERVICE_GET_SPEAKER_VOLUME, sizeof(VolumeGetBlock)},
    {SERVICE_SET_SPEAKER_ROOM_VOLUME, sizeof(SpeakerRoomVolumeSetBlock)},
    {SERVICE_GET_SPEAKER_ROOM_VOLUME, sizeof(SpeakerRoomVolumeGetBlock)},
    {SERVICE_SET_SYSPLAYER_VOLUME, sizeof(RoomVolumeSetBlock)},
    {SERVICE_GET_SYSPLAYER_VOLUME, sizeof(VolumeGetBlock)},
    {SERVICE_SET_ROOM_ALL_VOLUME, sizeof(RoomAllVolumeBlock)},
    {SERVICE_GET_ROOM_ALL_VOLUME, sizeof(RoomAllVolumeBlock)},
    {SERVICE_SET_MIC_VOLUME, sizeof(RoomVolumeSetBlock)},
    {SERVICE_GET_MIC_VOLUME, sizeof(VolumeGetBlock)},
    {SERVICE_SET_MIC_MUTE, sizeof(DeviceMuteBlock)},
    {SERVICE_SET_SOUND_MUTE, sizeof(SoundMuteBlock)},
    {SERVICE_SET_PLAYER_MUTE, sizeof(DeviceMuteBlock)},
    {SERVICE_GET_MIC_MUTE, sizeof(DeviceMuteBlock)},
    {SERVICE_GET_SOUND_MUTE, sizeof(SoundMuteBlock)},
    {SERVICE_GET_PLAYER_MUTE, sizeof(DeviceMuteBlock)},
    {SERVICE_SET_ROOM_ALL_MUTE, sizeof(FlagBlock)},
    {SERVICE_GET_ROOM_ALL_MUTE, sizeof(FlagBlock)},
    {SERVICE_SET_ROOM_MIC_MUTE, sizeof(FlagBlock)},
    {SERVICE_GET_ROOM_MIC_MUTE, sizeof(FlagBlock)},
    {SERVICE_CHK_SOUND_DEVICE, sizeof(ChkSoundDeviceBlock)},
    {SERVICE_GET_SOUND_LEVEL, sizeof(SoundLevelBlock)},
    {SERVICE_GET_SOUND_DEVICE_NUM, sizeof(SoundDeviceNumBlock)},
    {SERVICE_SET_SOUND_DEVICE, sizeof(SetSoundDeviceBlock)},
    {SERVICE_GET_RECORD_DEVICE_NAME, sizeof(DeviceNameBlock)},
    {SERVICE_GET_PLAYOUT_DEVICE_NAME, sizeof(DeviceNameBlock)},
    {SERVICE_GET_AUDIO_DEVICE_LIST, sizeof(AudioDeviceListBlock)},
    {SERVICE_GET_VIDEO_DEVICE_LIST, sizeof(VideoDeviceListBlock)},
    {SERVICE_SHOW_VIDEO_AJUST, sizeof(ShowVideoAjustBlock)},
    {SERVICE_IS_START_ENGINE, sizeof(RoomQueryBlock)},
    {SERVICE_IS_PHOTO_ABLE_LOCAL, sizeof(RoomWindowQueryBlock)},
    {SERVICE_IS_PHOTO_ABLE_REMOTE, sizeof(PartnerWindowQueryBlock)},
    {SERVICE_IS_START_AV_ENGINE, sizeof(RoomQueryBlock)},
    {SERVICE_IS_OPEN_AV_EFFACT, sizeof(RoomWindowQueryBlock)},
    {SERVICE_IS_VIDEO_DEV_INIT, sizeof(DeviceQueryBlock)},
    {SERVICE_AV_AUDIO_STOP_SAFE, 0},
    {SERVICE_AV_VIDEO_START_TEST, sizeof(VideoStartTestBlock)},
    {SERVICE_AV_VIDEO_STOP_SAFE, sizeof(VideoStopSafeBlock)},
    {SERVICE_SET_MIC_GREATER, sizeof(MicGreaterBlock)},
    {SERVICE_GET_MIC_GREATER, sizeof(MicGreaterBlock)},
    {SERVICE_SET_VIEW_FFT_ALL, sizeof(ByteBlock)},
    {SERVICE_GET_VIEW_FFT_ALL, sizeof(ByteBlock)},
    {SERVICE_SET_VIEW_FFT_ME, sizeof(ByteBlock)},
    {SERVICE_GET_VIEW_FFT_ME, sizeof(ByteBlock)},
    {SERVICE_SET_VIEW_FFT_WAV, sizeof(FftWavBlock)},
    {SERVICE_GET_VIEW_FFT_WAV, sizeof(FftWavBlock)},
    {SERVICE_NET_STATE_RUN_RATE, sizeof(ByteBlock)},
    {SERVICE_MIXER_CONTROL_INIT, sizeof(MixerControlInitBlock)},
    {SERVICE_MIXER_SET_TOTAL_VOLUME, sizeof(MixerValueBlock)},
    {SERVICE_MIXER_GET_TOTAL_VOLUME, sizeof(MixerValueBlock)},
    {SERVICE_MIXER_SET_WAVOUT_VOLUME, sizeof(MixerValueBlock)},
    {SERVICE_MIXER_GET_WAVOUT_VOLUME, sizeof(MixerValueBlock)},
    {SERVICE_MIXER_SET_OUTMIC_VOLUME, sizeof(MixerValueBlock)},
    {SERVICE_MIXER_GET_OUTMIC_VOLUME, sizeof(MixerValueBlock)},
    {SERVICE_MIXER_SET_MIXER_VOLUME, sizeof(MixerValueBlock)},
    {SERVICE_MIXER_GET_MIXER_VOLUME, sizeof(MixerValueBlock)},
    {SERVICE_MIXER_SET_INMIC_VOLUME, sizeof(MixerValueBlock)},
    {SERVICE_MIXER_GET_INMIC_VOLUME, sizeof(MixerValueBlock)},
    {SERVICE_MIXER_SET_WAVIN_VOLUME, sizeof(MixerValueBlock)},
    {SERVICE_MIXER_GET_WAVIN_VOLUME, sizeof(MixerValueBlock)},
    {SERVICE_MIXER_SET_TOTAL_MUTE, sizeof(MixerFlagBlock)},
    {SERVICE_MIXER_GET_TOTAL_MUTE, sizeof(MixerFlagBlock)},
    {SERVICE_MIXER_SET_WAVOUT_MUTE, sizeof(MixerFlagBlock)},
    {SERVICE_MIXER_GET_WAVOUT_MUTE, sizeof(MixerFlagBlock)},
    {SERVICE_MIXER_SET_OUTMIC_MUTE, sizeof(MixerFlagBlock)},
    {SERVICE_MIXER_GET_OUTMIC_MUTE, sizeof(MixerFlagBlock)},
    {SERVICE_MIXER_SET_MIXER_MUTE, sizeof(MixerFlagBlock)},
    {SERVICE_MIXER_GET_MIXER_MUTE, sizeof(MixerFlagBlock)},
    {SERVICE_MIXER_SET_INMIC_MUTE, sizeof(MixerFlagBlock)},
    {SERVICE_MIXER_GET_INMIC_MUTE, sizeof(MixerFlagBlock)},
    {SERVICE_MIXER_SET_SING_MODE, sizeof(MixerFlagBlock)},
    {SERVICE_MIXER_GET_SING_MODE, sizeof(MixerFlagBlock)},
    {SERVICE_MIXER_SET_CHAT_MODE, sizeof(MixerFlagBlock)},
    {SERVICE_MIXER_GET_CHAT_MODE, sizeof(MixerFlagBlock)},
    {SERVICE_MIXER_SET_PLAY_MODE, sizeof(MixerFlagBlock)},
    {SERVICE_MIXER_GET_PLAY_MODE, sizeof(MixerFlagBlock)},
    {SERVICE_MIXER_GET_CURR_MODE, sizeof(MixerValueBlock)},
    {SERVICE_MIXER_GET_TOTAL_ENABLE, sizeof(MixerEnableBlock)},
    {SERVICE_MIXER_GET_WAVOUT_ENABLE, sizeof(MixerEnableBlock)},
    {SERVICE_MIXER_GET_OUTMIC_ENABLE, sizeof(MixerEnableBlock)},
    {SERVICE_MIXER_GET_MIXER_ENABLE, sizeof(MixerEnableBlock)},
    {SERVICE_MIXER_GET_INMIC_ENABLE, sizeof(MixerEnableBlock)},
    {SERVICE_MIXER_GET_WAVIN_ENABLE, sizeof(MixerEnableBlock)},
};

namespace detail {
constexpr bool BlocksFollowIds() {
  for (size_t i = 0; i < kServiceCount; ++i) {
    if (kServiceBlocks[i].id != kFirstServiceId + i) return false;
  }
  return true;
}
}  // namespace detail
static_assert(detail::BlocksFollowIds(), "kServiceBlocks must list every id in order");

#undef AV_FIELD_AT
#undef AV_BLOCK_BYTES

// Byte size of a service's block; 0 for SERVICE_AV_AUDIO_STOP_SAFE and for unknown ids.
constexpr uint32_t ServiceBlockSize(uint32_t id) {
  return IsServiceId(id) ? kServiceBlocks[id - kFirstServiceId].bytes : 0;
}

}  // namespace avmodule
