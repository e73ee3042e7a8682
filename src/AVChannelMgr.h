// AVChannelMgr: the registry of open logic channels, keyed by room x 2^32 + logic id, and
// the periodic maintenance pass that unregisters channels asked to close and drops closed
// ones.
//
// Contract:
// - Instance() is the process-wide registry (a static object). Further registries may be
//   built for tests; each runs its own maintenance timer.
// - Threads: the host thread adds, finds and closes; the maintenance pass runs on the
//   thread of the TimersManager it was started with (the support library's timer thread for
//   the module); the relay library's threads touch the channels only.
// - `m_lock` (support-library Mutex) guards the map and the timer id and is held only inside
//   the registry operations, never while calling a channel or the relay library. The
//   maintenance pass works on a snapshot of counted references, so channels can be added
//   and removed while it runs.
// - The registry holds one reference per channel; lookups return a new reference that the
//   caller drops (ChannelRef does it).
// - CloseAllAVChannels sleeps one maintenance period (100 ms on the process clock) and then
//   removes the timer: call it from the host thread with no engine lock held.
#pragma once

#include "AVChannel.h"

#include <CommonDll/Mutex.h>
#include <CommonDll/ThreadAnnotations.h>
#include <CommonDll/TimersManager.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

// A counted reference to a channel: adopts one reference and drops it when it goes.
class ChannelRef {
 public:
  ChannelRef() = default;
  // Adopts the reference the caller already holds on `channel` (or none when null).
  static ChannelRef Adopt(AVChannel* channel) { return ChannelRef(channel); }
  // Takes a new reference on `channel`.
  static ChannelRef Share(AVChannel* channel) {
    if (channel != nullptr) channel->AddReference();
    return ChannelRef(channel);
  }
  ChannelRef(ChannelRef&& other) noexcept : m_channel(other.m_channel) {
    other.m_channel = nullptr;
  }
  ChannelRef& operator=(ChannelRef&& other) noexcept {
    if (this != &other) {
      Reset();
      m_channel = other.m_channel;
      other.m_channel = nullptr;
    }
    return *this;
  }
  ChannelRef(const ChannelRef& other) : m_channel(other.m_channel) {
    if (m_channel != nullptr) m_channel->AddReference();
  }
  ChannelRef& operator=(const ChannelRef& other) {
    if (this != &other) *this = Share(other.m_channel);
    return *this;
  }
  ~ChannelRef() { Reset(); }

  void Reset() {
    if (m_channel != nullptr) m_channel->RemoveReference();
    m_channel = nullptr;
  }
  AVChannel* get() const { return m_channel; }
  AVChannel* operator->() const { return m_channel; }
  explicit operator bool() const { return m_channel != nullptr; }

 private:
  explicit ChannelRef(AVChannel* channel) : m_channel(channel) {}
  AVChannel* m_channel = nullptr;
};

class AVChannelMgr {
 public:
  // Assertion lines (source name "AVChannelMgr").
  static constexpr int kLineNoTimerService = 13;
  static constexpr int kLineTimerNotRegistered = 15;
  static constexpr int kLineDuplicateKey = 81;
  static constexpr int64_t kMaintenancePeriodMs = 100;

  static AVChannelMgr& Instance();

  AVChannelMgr();
  ~AVChannelMgr();  // removes the maintenance timer if it still runs
  AVChannelMgr(const AVChannelMgr&) = delete;
  AVChannelMgr& operator=(const AVChannelMgr&) = delete;

  // Logs "AVChannelMgr::AddAVChannel[DesUin = %d, cLogicID = %d] "; false (with the
  // assertion line 81) when the key is taken; otherwise stores the channel with a new
  // reference.
  bool AddAVChannel(AVChannel* channel) EXCLUDES(m_lock);
  ChannelRef FindAVChannel(uint32_t roomId, uint8_t logicId) EXCLUDES(m_lock);
  // Counted references to every channel, in key order.
  std::vector<ChannelRef> SnapshotAVChannels() EXCLUDES(m_lock);
  // Erases the key if present, dropping the registry's reference.
  void RemoveAVChannel(uint32_t roomId, uint8_t logicId) EXCLUDES(m_lock);
  size_t Count() const EXCLUDES(m_lock);

  // Registers the maintenance timer with `timers` (first run at once, then every 100 ms).
  // A null `timers` logs line 13 and registers nothing; an id of 0 logs line 15.
  void StartChannelMaintenance(TimersManager* timers = TimersManager::s_pTimersManager)
      EXCLUDES(m_lock);
  // Asks every channel to close (OnClosing, then closeRequested), sleeps one maintenance
  // period so that the timer can unregister them, then removes the timer.
  void CloseAllAVChannels() EXCLUDES(m_lock);
  bool MaintenanceRunning() const EXCLUDES(m_lock);

  // One maintenance pass: for each channel of a snapshot, in key order, unregisters a
  // channel asked to close, drops a closed one, and lets an open one do its Maintain.
  void MaintainChannels() EXCLUDES(m_lock);

 private:
  class MaintainTimer;

  mutable Mutex m_lock;
  std::map<uint64_t, AVChannel*> m_channels GUARDED_BY(m_lock);  // one reference each
  int64_t m_timerId GUARDED_BY(m_lock) = 0;
  TimersManager* m_timers GUARDED_BY(m_lock) = nullptr;
  std::unique_ptr<MaintainTimer> m_timer GUARDED_BY(m_lock);
};
