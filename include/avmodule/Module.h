// The host ABI of libAVModule.so: the two exported functions, the module interface the host
// drives, the manager interface the host implements, and the event records exchanged
// between them.
//
// Contract:
// - The host loads the library, calls GetModule() to obtain the one module object and
//   ReleaseModule() to free it. Both are called from one host thread and are not guarded.
// - Every IModule operation is called on the host's thread. Initialize comes first;
//   DestroyInstance tears the module down; the object stays valid until ReleaseModule.
//   No operation lets an exception escape, and none blocks on I/O.
// - Events travel from the module to the host as ModuleEvent records. The module queues
//   them from any thread and hands them to IModuleManager::DeliverEvent only on the host's
//   thread, inside OnEvent for HOST_EVENT_PUMP. The record belongs to the module and is freed
//   as soon as DeliverEvent returns: the host copies what it wants to keep.
// - Neither interface has a virtual destructor: the slot order below is the ABI (slot 0
//   is the first operation). Objects are never deleted through these interfaces.
#pragma once

#include <cstddef>
#include <cstdint>

#define AVMODULE_EXPORT __attribute__((visibility("default")))

// Events the module posts to the host (ModuleEvent::eventId).
constexpr uint32_t EVENT_AV_CHANNEL_OPEN = 0x10006001;   // param1 room, param2 Uin, param3 logic id
constexpr uint32_t EVENT_AV_CHANNEL_CLOSE = 0x10006002;  // param1 room, param2 Uin, param3 1 or 0
constexpr uint32_t EVENT_AV_AUDIO_DEVICE = 0x10006003;   // param2 0 playback, 1 capture
constexpr uint32_t EVENT_AV_VIDEO_DEVICE = 0x10006004;   // param1 room, param2 capture status

// The host event that makes the module deliver its queued events.
constexpr uint32_t HOST_EVENT_PUMP = 0x20001001;

// Window handles exchanged with the module are 32-bit ids owned by the host.
using HostWindow = uint32_t;

// Something a host event record may carry; FreeEvent destroys it through this destructor.
class EventAttachment {
 public:
  virtual ~EventAttachment() = default;
};

// A host event record. The module reads only the first 32-bit word, the event id; hosts
// may append their own fields after it.
struct HostEvent {
  uint32_t eventId;
};

// The record the module posts to the host. Offsets 0..19 are fixed; the attachment pointer
// follows at the pointer's natural alignment (offset 24 on LP64, 20 on 32-bit targets).
// Records the module posts always carry routeA = 5, routeB = 4 and a null attachment.
struct ModuleEvent {
  uint32_t eventId;
  uint16_t routeA;
  uint16_t routeB;
  uint32_t param1;
  uint32_t param2;
  uint32_t param3;
  EventAttachment* attachment;
};

static_assert(offsetof(ModuleEvent, eventId) == 0);
static_assert(offsetof(ModuleEvent, routeA) == 4);
static_assert(offsetof(ModuleEvent, routeB) == 6);
static_assert(offsetof(ModuleEvent, param1) == 8);
static_assert(offsetof(ModuleEvent, param2) == 12);
static_assert(offsetof(ModuleEvent, param3) == 16);
static_assert(sizeof(void*) == 8 ? offsetof(ModuleEvent, attachment) == 24
                                 : offsetof(ModuleEvent, attachment) == 20);
static_assert(sizeof(ModuleEvent) == (sizeof(void*) == 8 ? 32 : 24));

constexpr uint16_t kModuleEventRouteA = 5;
constexpr uint16_t kModuleEventRouteB = 4;

// Implemented by the host.
class IModuleManager {
 public:
  // Slot 0. Called on the host's thread while the module drains its queue; the record is
  // freed when this returns.
  virtual void DeliverEvent(ModuleEvent* event) = 0;

 protected:
  ~IModuleManager() = default;
};

// Implemented by the module; slots 0..6 in this order.
class IModule {
 public:
  // Slot 0: keeps the manager (not owned), starts the relay library and the engine facade.
  virtual void Initialize(IModuleManager* manager) = 0;
  // Slot 1: tears the engine down, stops the relay library and frees queued events
  // undelivered.
  virtual void DestroyInstance() = 0;
  // Slot 2: does nothing.
  virtual void OnNotify(uint32_t value) = 0;
  // Slot 3: on HOST_EVENT_PUMP delivers every queued event, then runs the engine's
  // deferred video work; any other event (or null) is ignored.
  virtual void OnEvent(const HostEvent* event) = 0;
  // Slot 4: the service entry point. `block` is the host's argument block of the service
  // (ServiceBlocks.h); the result is 0, or -1 for the few failures a service documents.
  virtual int32_t Invoke(uint32_t serviceId, void* block) = 0;
  // Slot 5: for event ids 0x1xxxxxxx and 0x2xxxxxxx destroys the record's attachment (if
  // any) through its virtual destructor and clears the pointer; otherwise does nothing.
  virtual void FreeEvent(uint32_t eventId, ModuleEvent* record) = 0;
  // Slot 6: the module's name, u"AVModule"; the string lives as long as the library.
  virtual const char16_t* GetName() = 0;

 protected:
  ~IModule() = default;
};

// The exported entry points (plain C linkage). GetModule returns the same object until
// ReleaseModule frees it; ReleaseModule without an object does nothing.
extern "C" {
AVMODULE_EXPORT IModule* GetModule();
AVMODULE_EXPORT void ReleaseModule();
}

using GetModuleFunction = IModule* (*)();
using ReleaseModuleFunction = void (*)();
