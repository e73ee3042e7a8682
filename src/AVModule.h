// The module object behind IModule, and its queue of events for the host.
//
// Contract:
// - One process-wide AVModule exists between GetModule (Acquire) and ReleaseModule
//   (Release); both run on the host's thread and are not guarded. Every IModule operation
//   runs on the host's thread, catches every exception and logs it.
// - Events: other parts post filled ModuleEvent records from any thread (PostEvent, or
//   PostModuleEvent which also allocates and fills the record). The queue is a
//   CircleBuffer of 256 slots (255 usable) guarded by `eventsLock`, which is innermost: it
//   is held only for a push or a pop, never while calling out. The queue is drained only
//   on the host's thread inside OnEvent(HOST_EVENT_PUMP), where each record is handed to
//   IModuleManager::DeliverEvent outside the lock and then freed; DestroyInstance frees
//   every queued record undelivered. While no manager is set, a pump leaves the records
//   queued.
// - Records are plain data allocated with ::operator new and freed with ::operator delete;
//   a queued record belongs to the queue, a record whose post failed is still the poster's.
#pragma once

#include "CommonDll/CircleBuffer.h"

#include <CommonDll/Mutex.h>
#include <CommonDll/ThreadAnnotations.h>

#include <avmodule/Module.h>

#include <atomic>
#include <cstdint>

struct EventEntry {
  ModuleEvent* record = nullptr;  // owned by the queue while queued
  int32_t length = 0;             // byte size of the record
  uint32_t eventId = 0;           // the record's event id, repeated
};

class AVModule final : public IModule {
 public:
  // Assertion lines of the module (source name "AVModule").
  static constexpr int kLinePostFull = 1049;
  static constexpr int kLinePostNull = 1051;
  static constexpr int kLineDrainLength = 1075;
  static constexpr int kLineDrainUnknown = 1079;

  // GetModule: the process-wide object, created by the first call (null when it cannot be
  // allocated). ReleaseModule: frees it (queued records are not freed); a second call does
  // nothing.
  static AVModule* Acquire();
  static void Release();
  // The process-wide object, or null.
  static AVModule* Instance();

  AVModule();
  ~AVModule();
  AVModule(const AVModule&) = delete;
  AVModule& operator=(const AVModule&) = delete;

  void Initialize(IModuleManager* manager) override;
  void DestroyInstance() override;
  void OnNotify(uint32_t value) override;
  void OnEvent(const HostEvent* event) override;
  int32_t Invoke(uint32_t serviceId, void* block) override;
  void FreeEvent(uint32_t eventId, ModuleEvent* record) override;
  const char16_t* GetName() override;

  // Queues `record` under `eventId`. When the queue is full logs the ring's line (77) and
  // then "_Assert: AVModule, 1049" and returns false: the record is still the caller's.
  bool PostEvent(uint32_t eventId, ModuleEvent* record) EXCLUDES(eventsLock);

  // Inspection for diagnostics and tests.
  struct QueueIndices {
    int32_t readIndex;
    int32_t writeIndex;
  };
  QueueIndices Indices() const EXCLUDES(eventsLock);

 private:
  // Takes every queued entry in order; delivers the known event ids when `deliver`, frees
  // every record.
  void TakeAll(bool deliver) EXCLUDES(eventsLock);
  bool PopEntry(EventEntry* entry) EXCLUDES(eventsLock);

  IModuleManager* manager = nullptr;  // the host's, not owned; host thread only
  mutable Mutex eventsLock;
  CircleBuffer<EventEntry, 256> events GUARDED_BY(eventsLock);
};

// For posters in other parts: allocates a record, fills it (routeA 5, routeB 4, the three
// parameters, null attachment) and posts it to the process-wide module. On failure (no
// module, queue full, no memory) logs "_Assert: <posterSource>, <posterLine>" and frees the
// record. Any thread; never blocks beyond the queue's lock.
bool PostModuleEvent(uint32_t eventId, uint32_t param1, uint32_t param2, uint32_t param3,
                     const char* posterSource, int posterLine);
