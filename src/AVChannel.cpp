/*
 * Turns relay open and close callbacks into host events carrying room and remote user; a close
 * first runs the subclass hook and then sets the closed flag.
 */
#include "AVChannel.h"

#include "AVModule.h"

#include <avmodule/Module.h>

AVChannel::AVChannel(uint32_t roomId, uint32_t uin, uint8_t logicId, bool isAudio)
    : m_roomId(roomId), m_logicId(logicId), m_uin(uin), m_isAudio(isAudio ? 1 : 0) {}

AVChannel::~AVChannel() = default;

void AVChannel::OnLogicOpen() {
  PostModuleEvent(EVENT_AV_CHANNEL_OPEN, m_roomId, m_uin, m_logicId, "AVChannel",
                  kLineOpenPostRefused);
}

void AVChannel::OnLogicClose(uint8_t reason) {
  // The closing work runs before the flag is set, so the maintenance pass cannot drop the channel
  // first.
  OnClosing();
  MarkClosed();
  const uint32_t param3 = reason == LogicCloseReason::kLocalClosed ? 0 : 1;
  PostModuleEvent(EVENT_AV_CHANNEL_CLOSE, m_roomId, m_uin, param3, "AVChannel",
                  kLineClosePostRefused);
}

void AVChannel::OnLogicNotify(uint32_t /*value*/) {}

void AVChannel::Maintain() {}
