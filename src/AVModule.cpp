/*
 * Implements the host-facing module as a singleton behind an atomic pointer, wrapping every host
 * entry point in Guarded so that exceptions are logged and swallowed. PostModuleEvent allocates an
 * event record and pushes it onto a bounded queue under eventsLock. On the host's pump event,
 * TakeAll delivers the queued module events and frees each record. DestroyInstance tears down the
 * facade and the relay first and then drains the queue without delivering anything.
 */
#include "AVModule.h"

#include "AVManager.h"
#include "ServiceDispatch.h"

#include <Channel/RelayManger.h>
#include <CommonDll/AssertLogger.h>
#include <CommonDll/TimeUtils.h>

#include <exception>
#include <new>

namespace {

long long LogTime() { return static_cast<long long>(GetTickCount64Ms()); }

std::atomic<AVModule*> g_module{nullptr};

void LogAssertLine(const char* source, int line) {
  g_Logger.LogAssert("_Assert: %s, %d \n", source, line);
}

// Runs one IModule operation; an exception is logged with the operation's name and
// swallowed, returning `fallback`.
template <typename Result, typename Body>
Result Guarded(const char* operation, Result fallback, Body&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    g_Logger.LogAssert("AVModule::%s - exception: %s\n", operation, e.what());
  } catch (...) {
    g_Logger.LogAssert("AVModule::%s - unknown exception\n", operation);
  }
  return fallback;
}

template <typename Body>
void Guarded(const char* operation, Body&& body) {
  // The void overload reuses the valued form with a dummy int result.
  Guarded(operation, 0, [&] {
    body();
    return 0;
  });
}

bool IsModuleEventId(uint32_t eventId) {
  // Module events form one contiguous id range; ids outside it are logged and dropped at drain
  // time.
  return eventId >= EVENT_AV_CHANNEL_OPEN && eventId <= EVENT_AV_VIDEO_DEVICE;
}

}  // namespace

AVModule* AVModule::Acquire() {
  AVModule* module = g_module.load(std::memory_order_acquire);
  if (module == nullptr) {
    // With nothrow, a failed allocation leaves the pointer null, so Acquire returns null and a
    // later call tries again.
    module = new (std::nothrow) AVModule();
    g_module.store(module, std::memory_order_release);
  }
  return module;
}

// The pointer is cleared before the delete, so Instance() returns null from then on.
void AVModule::Release() { delete g_module.exchange(nullptr, std::memory_order_acq_rel); }

AVModule* AVModule::Instance() { return g_module.load(std::memory_order_acquire); }

AVModule::AVModule() = default;
AVModule::~AVModule() = default;

void AVModule::Initialize(IModuleManager* host) {
  Guarded("Initialize", [&] {
    manager = host;
    RelayManger::Initialize(host);
    AVManager::Initialize();
  });
}

void AVModule::DestroyInstance() {
  Guarded("DestroyInstance", [&] {
    g_Logger.LogAssert("AVManager::DestroyInstance()...  time = %lld \n", LogTime());
    AVManager::Destroy();
    RelayManger::DestroyInstance();
    // Runs after the facade and the relay are gone, freeing the queued records without passing
    // them to the host.
    TakeAll(false);
  });
}

void AVModule::OnNotify(uint32_t) {}

void AVModule::OnEvent(const HostEvent* event) {
  Guarded("OnEvent", [&] {
    if (event == nullptr || event->eventId != HOST_EVENT_PUMP) return;
    // Nothing is delivered until Initialize has stored the host, so events posted earlier stay
    // queued.
    if (manager != nullptr) TakeAll(true);
    if (AVManager* facade = AVManager::Instance()) facade->OperateVideoEngine();
  });
}

int32_t AVModule::Invoke(uint32_t serviceId, void* block) {
  return Guarded("Invoke", int32_t{0}, [&] { return ServiceDispatch::Invoke(serviceId, block); });
}

void AVModule::FreeEvent(uint32_t eventId, ModuleEvent* record) {
  Guarded("FreeEvent", [&] {
    const uint32_t kind = eventId >> 28;
    // The kind is the top 4 bits of the id, e.g. 0x10000005 -> 1; only kinds 1 and 2 own an
    // attachment. The field is nulled before the delete, so freeing the same record again does
    // nothing.
    if (record == nullptr || (kind != 1 && kind != 2) || record->attachment == nullptr) return;
    EventAttachment* attachment = record->attachment;
    record->attachment = nullptr;
    delete attachment;
  });
}

const char16_t* AVModule::GetName() { return u"AVModule"; }

bool AVModule::PostEvent(uint32_t eventId, ModuleEvent* record) {
  if (record == nullptr) {
    LogAssertLine("AVModule", kLinePostNull);
    return false;
  }
  bool queued;
  {
    MutexLocker locker(&eventsLock);
    // The stored length is checked at drain time; Push returns false when the queue is full.
    queued = events.Push(EventEntry{record, static_cast<int32_t>(sizeof(ModuleEvent)), eventId});
  }
  if (!queued) LogAssertLine("AVModule", kLinePostFull);
  return queued;
}

AVModule::QueueIndices AVModule::Indices() const {
  MutexLocker locker(&eventsLock);
  return QueueIndices{events.ReadIndex(), events.WriteIndex()};
}

bool AVModule::PopEntry(EventEntry* entry) {
  MutexLocker locker(&eventsLock);
  return events.Pop(entry);
}

void AVModule::TakeAll(bool deliver) {
  EventEntry entry;
  // The lock is taken per pop only, so delivery runs without eventsLock, and events posted by
  // handlers are drained by this same loop.
  while (PopEntry(&entry)) {
    if (deliver) {
      if (IsModuleEventId(entry.eventId)) {
        if (entry.length != static_cast<int32_t>(sizeof(ModuleEvent))) {
          LogAssertLine("AVModule", kLineDrainLength);
        }
        Guarded("OnEvent DeliverEvent", [&] { manager->DeliverEvent(entry.record); });
      } else {
        LogAssertLine("AVModule", kLineDrainUnknown);
      }
    }
    ::operator delete(entry.record);
  }
}

bool PostModuleEvent(uint32_t eventId, uint32_t param1, uint32_t param2, uint32_t param3,
                     const char* posterSource, int posterLine) {
  // The record is built in raw memory with placement new; if posting fails, the memory is freed
  // and the poster's source and line are logged.
  void* memory = ::operator new(sizeof(ModuleEvent), std::nothrow);
  if (memory != nullptr) {
    auto* record = new (memory) ModuleEvent{eventId, kModuleEventRouteA, kModuleEventRouteB,
                                            param1, param2, param3, nullptr};
    AVModule* module = AVModule::Instance();
    if (module != nullptr && module->PostEvent(eventId, record)) return true;
    ::operator delete(memory);
  }
  LogAssertLine(posterSource, posterLine);
  return false;
}
