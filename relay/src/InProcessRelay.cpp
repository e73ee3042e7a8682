// The in-process relay back end. See Channel/InProcessRelay.h for the model and contract.
#include <Channel/InProcessRelay.h>

#include <CommonDll/AssertLogger.h>

#include <algorithm>

namespace {
// Callbacks queued beyond this many are dropped (received media only; opens and closes are
// always queued), so a flood cannot grow memory without bound.
constexpr size_t kMaxQueuedMedia = 8192;

// Registers a factory under the name "inproc" during static initialisation, so RelayManger can
// find and build this back end by name; the registrar's destructor removes the entry again.
RelayBackendRegistrar g_registrar("inproc", [] { return std::make_unique<InProcessRelay>(); });
}  // namespace

// All back-end state lives here behind one mutex: host calls change rooms, members and listeners
// and append Tasks, and the single receive thread started by the constructor pops Tasks and runs
// listener callbacks with the lock released.
struct InProcessRelay::Impl {
  enum class Kind { kOpen, kRecv, kClose };
  // Tasks refer to a listener by `id`, which is never reused, so a task that outlives its listener
  // is found missing by lookup instead of reaching a stale pointer. `open` is true between a
  // queued open and the next queued close.
  struct Listener {
    uint64_t id;
    uint32_t roomId;
    uint32_t uin;
    uint8_t logicId;
    bool isAudio;
    ILogicListener* listener;
    bool open;
  };
  // `reason` is used only by kClose and `bytes` only by kRecv, where it holds this task's own copy
  // of the media.
  struct Task {
    uint64_t listenerId;
    Kind kind;
    uint8_t reason;
    std::vector<uint8_t> bytes;
  };

  std::mutex mutex;  // guards every field below
  std::condition_variable changed;
  // Holds the four values of the last Config call; LocalUin reads slot 1 and ConfigValue reads any
  // slot.
  uint32_t config[4] = {0, 0, 0, 0};
  // Rooms registered by RegisterUDPChannel; a listener opens only for a room in this set.
  std::set<uint32_t> joined;
  // Simulated remote peers per room, added and removed by AddRemoteMember and RemoveRemoteMember.
  std::map<uint32_t, std::set<uint32_t>> remoteMembers;
  // (room, uin) pairs whose member replays every packet this side sends into that room.
  std::set<std::pair<uint32_t, uint32_t>> echo;
  std::vector<Listener> listeners;
  uint64_t nextListenerId = 1;
  std::deque<Task> tasks;
  // Counts only kRecv tasks now in the queue, so the cap limits media alone; droppedMedia counts
  // media refused by the cap.
  size_t queuedMedia = 0;
  uint64_t droppedMedia = 0;
  uint64_t runningListener = 0;  // listener whose callback runs now, 0 when none
  bool stopping = false;
  // Keeps only the latest kSentLogCapacity packets, while sentCount keeps counting every accepted
  // send.
  std::deque<SentPacket> sent;
  uint64_t sentCount = 0;
  std::map<uint32_t, RelayTrafficStats> traffic;  // per room
  std::thread thread;  // the receive thread; written only by the constructor and destructor

  // A member counts as present only while this side has also joined the room, so leaving a room
  // hides its members from opens and echoes.
  bool MemberPresent(uint32_t roomId, uint32_t uin) const {
    auto it = remoteMembers.find(roomId);
    return joined.count(roomId) != 0 && it != remoteMembers.end() && it->second.count(uin) != 0;
  }

  // Caller holds the mutex. Media over the cap is counted and dropped, but opens and closes are
  // always queued so each open still gets its close. notify_all wakes the receive thread and any
  // WaitIdle or UnregisterLogicChannel waiter.
  void Queue(uint64_t listenerId, Kind kind, uint8_t reason, std::vector<uint8_t> bytes) {
    if (kind == Kind::kRecv) {
      if (queuedMedia >= kMaxQueuedMedia) {
        ++droppedMedia;
        return;
      }
      ++queuedMedia;
    }
    tasks.push_back(Task{listenerId, kind, reason, std::move(bytes)});
    changed.notify_all();
  }

  // The open flag makes repeated triggers (room join, member add, listener register) queue at most
  // one open until the next close.
  void OpenIfPresent(Listener& l) {
    if (!l.open && MemberPresent(l.roomId, l.uin)) {
      l.open = true;
      Queue(l.id, Kind::kOpen, 0, {});
    }
  }

  // Does nothing for a listener that is not open, so a close is never queued without an earlier
  // open.
  void Close(Listener& l, uint8_t reason) {
    if (l.open) {
      l.open = false;
      Queue(l.id, Kind::kClose, reason, {});
    }
  }

  // Each matching open listener gets its own copy, so two listeners on the same room, uin and kind
  // turn one packet into two tasks, each counted against the cap.
  void DeliverMedia(uint32_t roomId, uint32_t uin, bool isAudio, const uint8_t* data,
                    size_t length) {
    for (Listener& l : listeners) {
      if (l.roomId == roomId && l.uin == uin && l.isAudio == isAudio && l.open) {
        Queue(l.id, Kind::kRecv, 0, std::vector<uint8_t>(data, data + length));
      }
    }
  }

  // Runs tasks strictly in queue order. The listener is looked up by id when the task runs, so
  // tasks of a listener removed after queuing are skipped. The lock is dropped around the callback
  // so a callback can call back into the relay; runningListener tells waiters which callback is in
  // flight. Once stopping is set, tasks still queued are abandoned.
  void Run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return stopping || !tasks.empty(); });
      if (stopping) return;
      Task task = std::move(tasks.front());
      tasks.pop_front();
      // The count drops when the task leaves the queue, not after its callback, so the cap
      // measures queue length only.
      if (task.kind == Kind::kRecv) --queuedMedia;
      auto it = std::find_if(listeners.begin(), listeners.end(),
                             [&](const Listener& l) { return l.id == task.listenerId; });
      if (it == listeners.end()) {
        // A skipped task may have been the last one, so WaitIdle must be woken to re-check.
        changed.notify_all();
        continue;
      }
      // The pointer is copied out before unlocking because the listeners vector may be changed or
      // reallocated while the callback runs.
      ILogicListener* target = it->listener;
      runningListener = task.listenerId;
      lock.unlock();
      switch (task.kind) {
        case Kind::kOpen:
          target->OnLogicOpen();
          break;
        case Kind::kRecv:
          target->OnRecv(task.bytes.data(), static_cast<uint32_t>(task.bytes.size()));
          break;
        case Kind::kClose:
          target->OnLogicClose(task.reason);
          break;
      }
      lock.lock();
      runningListener = 0;
      changed.notify_all();
    }
  }
};

// impl_ is built in the initialiser list before the thread starts, so Run always sees a complete
// Impl.
InProcessRelay::InProcessRelay() : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([this] { impl_->Run(); });
}

// stopping is set under the lock so Run's wait predicate cannot miss it, and the join comes before
// impl_ is destroyed because Run uses it.
InProcessRelay::~InProcessRelay() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = true;
    impl_->changed.notify_all();
  }
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Slot 2 holds the 16-bit c widened; slot 1 is what LocalUin returns.
void InProcessRelay::Config(uint32_t a, uint32_t b, uint16_t c, uint32_t d) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->config[0] = a;
  impl_->config[1] = b;
  impl_->config[2] = c;
  impl_->config[3] = d;
}

// Always succeeds. Registering a room already joined is harmless because OpenIfPresent skips
// listeners that are already open; listeners kept from an earlier join reopen here if their member
// is present.
bool InProcessRelay::RegisterUDPChannel(uint32_t roomId) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->joined.insert(roomId);
  for (auto& l : impl_->listeners) {
    if (l.roomId == roomId) impl_->OpenIfPresent(l);
  }
  return true;
}

// An unknown room returns early so no closes are queued twice. Listeners stay registered and
// reopen if the room is registered again.
void InProcessRelay::UnregisterUDPChannel(uint32_t roomId, bool /*leave*/) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->joined.erase(roomId) == 0) return;
  for (auto& l : impl_->listeners) {
    if (l.roomId == roomId) impl_->Close(l, LogicCloseReason::kLocalClosed);
  }
}

// The room must already be joined. logicId is in and out: the requested id is kept if no listener
// in this room uses it, otherwise the lowest free id is written back, e.g. with 0 and 1 taken a
// request for 1 gets 2. The uin is not checked; the listener opens once that member is present.
bool InProcessRelay::RegisterLogicChannel(int64_t /*key*/, uint32_t roomId, uint32_t uin,
                                          ILogicListener* listener, uint8_t& logicId,
                                          bool isAudio) {
  if (listener == nullptr) return false;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->joined.count(roomId) == 0) {
    g_Logger.LogAssert("InProcessRelay::RegisterLogicChannel room %u not joined\n", roomId);
    return false;
  }
  auto taken = [&](int id) {
    return std::any_of(impl_->listeners.begin(), impl_->listeners.end(), [&](const auto& l) {
      return l.roomId == roomId && l.logicId == id;
    });
  };
  int id = logicId;
  if (taken(id)) {
    id = -1;
    // The range covers every uint8_t value, so failure means all 256 ids in this room are in use.
    for (int candidate = 0; candidate < 256; ++candidate) {
      if (!taken(candidate)) {
        id = candidate;
        break;
      }
    }
    if (id < 0) return false;
  }
  logicId = static_cast<uint8_t>(id);
  // Ids start at 1, so 0 in runningListener can mean that no callback is running.
  impl_->listeners.push_back(Impl::Listener{impl_->nextListenerId++, roomId, uin, logicId,
                                            isAudio, listener, false});
  impl_->OpenIfPresent(impl_->listeners.back());
  return true;
}

// Erasing first stops any further task from reaching the listener; the wait then means that, on
// return, its callback is not running, so the caller may destroy it. The wait flag is ignored, and
// no close callback is queued for a removed listener.
void InProcessRelay::UnregisterLogicChannel(uint32_t roomId, uint32_t uin, uint8_t logicId,
                                            bool /*wait*/) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  auto it = std::find_if(impl_->listeners.begin(), impl_->listeners.end(), [&](const auto& l) {
    return l.roomId == roomId && l.uin == uin && l.logicId == logicId;
  });
  if (it == impl_->listeners.end()) return;
  const uint64_t id = it->id;
  impl_->listeners.erase(it);
  // Queued callbacks of a removed listener are skipped by the receive thread; wait for the
  // one that may be running now, unless this is the receive thread itself.
  if (std::this_thread::get_id() != impl_->thread.get_id()) {
    // wait releases the mutex while blocked; Run clears runningListener and notifies after each
    // callback, which ends this wait.
    impl_->changed.wait(lock, [&] { return impl_->runningListener != id; });
  }
}

// An unjoined room returns false and records nothing. Otherwise the packet is logged and counted,
// then each present echo member replays it. Example: echo holds (7, 42) and 42 is present in
// joined room 7; one send gives sentDatagrams 1, receivedDatagrams 1, and one OnRecv for each open
// listener on (7, 42) of the same kind.
bool InProcessRelay::SendData(uint32_t roomId, const uint8_t* data, uint16_t length,
                              bool isAudio) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->joined.count(roomId) == 0) return false;
  // The oldest entry goes first, so the log never holds more than kSentLogCapacity packets.
  if (impl_->sent.size() == kSentLogCapacity) impl_->sent.pop_front();
  impl_->sent.push_back(SentPacket{roomId, isAudio, std::vector<uint8_t>(data, data + length)});
  ++impl_->sentCount;
  RelayTrafficStats& traffic = impl_->traffic[roomId];
  ++traffic.sentDatagrams;
  for (const auto& [room, uin] : impl_->echo) {
    if (room == roomId && impl_->MemberPresent(room, uin)) {
      ++traffic.receivedDatagrams;
      impl_->DeliverMedia(room, uin, isAudio, data, length);
    }
  }
  return true;
}

// A duplicate add changes nothing because both the set insert and OpenIfPresent ignore repeats; if
// the room is not joined yet, the listeners open later in RegisterUDPChannel.
void InProcessRelay::AddRemoteMember(uint32_t roomId, uint32_t uin) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->remoteMembers[roomId].insert(uin);
  for (auto& l : impl_->listeners) {
    if (l.roomId == roomId && l.uin == uin) impl_->OpenIfPresent(l);
  }
}

// Removing an absent member does nothing. A room left with no members loses its map entry, and
// reason reaches each closed listener's OnLogicClose.
void InProcessRelay::RemoveRemoteMember(uint32_t roomId, uint32_t uin, uint8_t reason) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto room = impl_->remoteMembers.find(roomId);
  if (room == impl_->remoteMembers.end() || room->second.erase(uin) == 0) return;
  if (room->second.empty()) impl_->remoteMembers.erase(room);
  for (auto& l : impl_->listeners) {
    if (l.roomId == roomId && l.uin == uin) impl_->Close(l, reason);
  }
}

// Acts as a datagram from a remote member. It fails without counting unless that member is present
// in a joined room.
bool InProcessRelay::InjectFromRemote(uint32_t roomId, uint32_t uin, bool isAudio,
                                      const uint8_t* data, size_t length) {
  if (data == nullptr && length != 0) return false;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (!impl_->MemberPresent(roomId, uin)) return false;
  ++impl_->traffic[roomId].receivedDatagrams;
  impl_->DeliverMedia(roomId, uin, isAudio, data, length);
  return true;
}

RelayTrafficStats InProcessRelay::TrafficStats(uint32_t roomId) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto it = impl_->traffic.find(roomId);
  return it != impl_->traffic.end() ? it->second : RelayTrafficStats{};
}

// Echo entries stay set whatever the membership; SendData checks presence on each send.
void InProcessRelay::SetEcho(uint32_t roomId, uint32_t uin, bool on) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (on) {
    impl_->echo.insert({roomId, uin});
  } else {
    impl_->echo.erase({roomId, uin});
  }
}

// Returns once the queue is empty and no callback runs, or once stopping is set. Called from
// inside a callback it would never return, because runningListener stays set for that callback.
void InProcessRelay::WaitIdle() {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  impl_->changed.wait(lock, [&] {
    return impl_->stopping || (impl_->tasks.empty() && impl_->runningListener == 0);
  });
}

uint32_t InProcessRelay::LocalUin() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->config[1];
}

uint32_t InProcessRelay::ConfigValue(int index) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // An index outside 0..3 reads as 0.
  return index >= 0 && index < 4 ? impl_->config[index] : 0;
}

std::set<uint32_t> InProcessRelay::JoinedRooms() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->joined;
}

// Copies the log oldest first, so the caller can read it after the lock is released.
std::vector<InProcessRelay::SentPacket> InProcessRelay::Sent() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return std::vector<SentPacket>(impl_->sent.begin(), impl_->sent.end());
}

uint64_t InProcessRelay::SentCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->sentCount;
}

size_t InProcessRelay::ListenerCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->listeners.size();
}
