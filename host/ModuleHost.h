// The reference host's hold on the module: loads libAVModule.so with dlopen, implements
// IModuleManager, and pumps the module's event queue.
//
// Contract:
// - One thread (the host thread) uses a ModuleHost: Load, Invoke, Pump and Unload are all
//   called there, and DeliverEvent is called back on it during Pump.
// - Events delivered by the module are copied into `events` (the record itself is freed by
//   the module when DeliverEvent returns).
// - Load and Unload report failures as false with a message in `error`; nothing throws.
#pragma once

#include <avmodule/Module.h>

#include <string>
#include <utility>
#include <vector>

class ModuleHost final : public IModuleManager {
 public:
  ModuleHost() = default;
  ~ModuleHost();
  ModuleHost(const ModuleHost&) = delete;
  ModuleHost& operator=(const ModuleHost&) = delete;

  // dlopen, GetModule, Initialize.
  bool Load(const std::string& path);
  // DestroyInstance, ReleaseModule, dlclose. Safe to call twice.
  void Unload();

  int32_t Invoke(uint32_t serviceId, void* block);
  // Sends HOST_EVENT_PUMP: the module delivers its queued events now.
  void Pump();
  std::string Name() const;

  void DeliverEvent(ModuleEvent* event) override;

  const std::vector<ModuleEvent>& events() const { return events_; }
  // The events delivered so far, handed over and forgotten.
  std::vector<ModuleEvent> TakeEvents() { return std::exchange(events_, {}); }
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }

 private:
  void* library_ = nullptr;
  IModule* module_ = nullptr;
  ReleaseModuleFunction release_ = nullptr;
  std::vector<ModuleEvent> events_;
  std::string error_;
  std::string path_;
};

// UTF-16 to UTF-8 for printing names the module hands out.
std::string Utf16ToUtf8(const char16_t* text);
