#include "AVChannelMgr.h"

#include <Channel/RelayManger.h>
#include <CommonDll/AssertLogger.h>
#include <CommonDll/BaseThread.h>

namespace {

void LogAssertLine(int line) { g_Logger.LogAssert("_Assert: %s, %d \n", "AVChannelMgr", line); }

}  // namespace

// The periodic maintenance handler; runs its registry's pass.
class AVChannelMgr::MaintainTimer final : public TimerHandler {
 public:
  explicit MaintainTimer(AVChannelMgr* owner) : m_owner(owner) {}
  void onPeriodExpired() override { m_owner->MaintainChannels(); }

 private:
  AVChannelMgr* const m_owner;
};

AVChannelMgr& AVChannelMgr::Instance() {
  static AVChannelMgr registry;
  return registry;
}

AVChannelMgr::AVChannelMgr() = default;

AVChannelMgr::~AVChannelMgr() {
  int64_t id = 0;
  TimersManager* timers = nullptr;
  std::unique_ptr<MaintainTimer> timer;
  std::map<uint64_t, AVChannel*> channels;
  {
    MutexLocker locker(&m_lock);
    id = m_timerId;
    timers = m_timers;
    timer = std::move(m_timer);
    channels.swap(m_channels);
    m_timerId = 0;
  }
  if (id != 0 && timers != nullptr) timers->removeTimerHandler(id, false);
  for (auto& [key, channel] : channels) channel->RemoveReference();
}

bool AVChannelMgr::AddAVChannel(AVChannel* channel) {
  if (channel == nullptr) return false;
  g_Logger.LogAssert("AVChannelMgr::AddAVChannel[DesUin = %d, cLogicID = %d] \n",
                     static_cast<int>(channel->Uin()), static_cast<int>(channel->LogicId()));
  MutexLocker locker(&m_lock);
  const auto [it, inserted] = m_channels.emplace(channel->Key(), channel);
  if (!inserted) {
    LogAssertLine(kLineDuplicateKey);
    return false;
  }
  channel->AddReference();
  return true;
}

ChannelRef AVChannelMgr::FindAVChannel(uint32_t roomId, uint8_t logicId) {
  MutexLocker locker(&m_lock);
  auto it = m_channels.find(AVChannel::Key(roomId, logicId));
  if (it == m_channels.end()) return ChannelRef();
  return ChannelRef::Share(it->second);
}

std::vector<ChannelRef> AVChannelMgr::SnapshotAVChannels() {
  std::vector<ChannelRef> snapshot;
  MutexLocker locker(&m_lock);
  snapshot.reserve(m_channels.size());
  for (const auto& [key, channel] : m_channels) snapshot.push_back(ChannelRef::Share(channel));
  return snapshot;
}

void AVChannelMgr::RemoveAVChannel(uint32_t roomId, uint8_t logicId) {
  AVChannel* removed = nullptr;
  {
    MutexLocker locker(&m_lock);
    auto it = m_channels.find(AVChannel::Key(roomId, logicId));
    if (it == m_channels.end()) return;
    removed = it->second;
    m_channels.erase(it);
  }
  removed->RemoveReference();  // outside the lock: it may destroy the channel
}

size_t AVChannelMgr::Count() const {
  MutexLocker locker(&m_lock);
  return m_channels.size();
}

void AVChannelMgr::StartChannelMaintenance(TimersManager* timers) {
  if (timers == nullptr) {
    LogAssertLine(kLineNoTimerService);
    return;
  }
  MutexLocker locker(&m_lock);
  if (m_timerId != 0) return;  // already running
  m_timer = std::make_unique<MaintainTimer>(this);
  m_timers = timers;
  m_timerId = timers->registerTimerHandler(0, kMaintenancePeriodMs, m_timer.get());
  if (m_timerId == 0) LogAssertLine(kLineTimerNotRegistered);
}

void AVChannelMgr::CloseAllAVChannels() {
  {
    std::vector<ChannelRef> snapshot = SnapshotAVChannels();
    for (ChannelRef& channel : snapshot) {
      channel->OnClosing();
      channel->RequestClose();
    }
  }
  BaseThread::Sleep(kMaintenancePeriodMs);
  int64_t id = 0;
  TimersManager* timers = nullptr;
  std::unique_ptr<MaintainTimer> timer;
  {
    MutexLocker locker(&m_lock);
    id = m_timerId;
    timers = m_timers;
    timer = std::move(m_timer);
    m_timerId = 0;
    m_timers = nullptr;
  }
  // Once removed the handler neither runs nor will run, so it can go with `timer`.
  if (id != 0 && timers != nullptr) timers->removeTimerHandler(id, false);
  // Whatever the last period did not reach is unregistered and dropped here, so that no
  // channel outlives the relay library's registration of it.
  MaintainChannels();
}

bool AVChannelMgr::MaintenanceRunning() const {
  MutexLocker locker(&m_lock);
  return m_timerId != 0;
}

void AVChannelMgr::MaintainChannels() {
  std::vector<ChannelRef> snapshot = SnapshotAVChannels();
  for (ChannelRef& channel : snapshot) {
    if (channel->CloseRequested() || channel->Closed()) {
      // A channel the relay library closed by itself stays registered there (it may open
      // again when the user comes back), so it is unregistered as well before it is dropped.
      if (RelayManger* relay = RelayManger::Instance()) {
        relay->UnregisterLogicChannel(channel->RoomId(), channel->Uin(), channel->LogicId(),
                                      true);
      }
      channel->MarkClosed();
      RemoveAVChannel(channel->RoomId(), channel->LogicId());
    } else {
      channel->Maintain();
    }
  }
  // Dropping the snapshot destroys every removed channel that nobody else holds.
}
