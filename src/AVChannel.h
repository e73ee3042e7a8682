// AVChannel: the receiver of one remote user's audio or video in one room, registered with
// the relay library as that logic channel's listener and kept in AVChannelMgr.
//
// Contract:
// - The relay library calls OnLogicOpen, OnRecv, OnLogicClose and OnLogicNotify on its
//   receive thread, one call at a time per channel. The maintenance pass (support-library
//   timer thread) and the host thread read the flags and call Maintain / OnClosing.
// - Ownership: reference counted (RCObject). The facade holds the creator's reference until
//   the channel is in the registry; then the registry's reference keeps it alive until the
//   maintenance pass removes it.
// - `closeRequested` and `closed` are single bytes set without a lock and never cleared
//   (atomics, so that every thread sees them whole). Room, remote Uin and kind are fixed at
//   construction; the logic id is written once, by the relay library during registration,
//   before any other thread can see the channel.
// - Open and close post EVENT_AV_CHANNEL_OPEN / EVENT_AV_CHANNEL_CLOSE to the host's event
//   queue; a refused post logs "_Assert: AVChannel, 79" (open) or "... 100" (close) and the
//   event is lost. Nothing here blocks.
#pragma once

#include <Channel/ILogicListener.h>
#include <CommonDll/RCObject.h>

#include <atomic>
#include <cstdint>

class AVChannel : public ILogicListener, public RCObject {
 public:
  // Assertion lines (source name "AVChannel").
  static constexpr int kLineOpenPostRefused = 79;
  static constexpr int kLineClosePostRefused = 100;

  // ILogicListener
  void OnLogicOpen() override;
  void OnRecv(const uint8_t* data, uint32_t length) override = 0;
  // Calls OnClosing, marks the channel closed and posts the close event (param3 0 when the
  // reason is 2, the local side closed; else 1).
  void OnLogicClose(uint8_t reason) override;
  void OnLogicNotify(uint32_t value) override;

  // Periodic work of the maintenance pass while the channel is open. Default: nothing.
  virtual void Maintain();
  // After a successful registration with the relay library.
  virtual void OnRegistered() = 0;
  // When the channel is asked to close, or the relay library closed it.
  virtual void OnClosing() = 0;

  uint32_t RoomId() const { return m_roomId; }
  uint32_t Uin() const { return m_uin; }
  uint8_t LogicId() const { return m_logicId; }
  // The logic-id byte handed to RegisterLogicChannel (requested id in, id in force out).
  unsigned char& LogicIdRef() { return m_logicId; }
  bool IsAudio() const { return m_isAudio != 0; }

  bool CloseRequested() const { return closeRequested.load(std::memory_order_acquire) != 0; }
  bool Closed() const { return closed.load(std::memory_order_acquire) != 0; }
  void RequestClose() { closeRequested.store(1, std::memory_order_release); }
  void MarkClosed() { closed.store(1, std::memory_order_release); }

  // The registry key of a room and logic id: room x 2^32 + logic id, both unsigned.
  static uint64_t Key(uint32_t roomId, uint8_t logicId) {
    return (static_cast<uint64_t>(roomId) << 32) + logicId;
  }
  uint64_t Key() const { return Key(m_roomId, m_logicId); }

 protected:
  AVChannel(uint32_t roomId, uint32_t uin, uint8_t logicId, bool isAudio);
  ~AVChannel() override;

 private:
  std::atomic<uint8_t> closeRequested{0};
  std::atomic<uint8_t> closed{0};
  const uint32_t m_roomId;
  unsigned char m_logicId;
  const uint32_t m_uin;
  const uint8_t m_isAudio;
};
