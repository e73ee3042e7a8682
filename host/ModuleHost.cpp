/*
 * Loads a module library with dlopen, resolves its GetModule and ReleaseModule exports, and drives
 * the returned module through Invoke and a pump event. The module calls back into DeliverEvent,
 * which keeps a copy of each event in a vector. Unload tears down in the reverse of Load's order:
 * the instance, then the library's release function, then the library itself. Utf16ToUtf8 turns
 * the module's name into printable text.
 */
#include "ModuleHost.h"

#include <dlfcn.h>

ModuleHost::~ModuleHost() { Unload(); }

bool ModuleHost::Load(const std::string& path) {
  path_ = path;
  // RTLD_NOW resolves every symbol during the load, so a library with an unresolved reference
  // fails here rather than at a later call.
  library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library_ == nullptr) {
    const char* why = dlerror();
    error_ = std::string("cannot load ") + path + ": " + (why ? why : "unknown error");
    return false;
  }
  auto get = reinterpret_cast<GetModuleFunction>(dlsym(library_, "GetModule"));
  release_ = reinterpret_cast<ReleaseModuleFunction>(dlsym(library_, "ReleaseModule"));
  if (get == nullptr || release_ == nullptr) {
    error_ = path + " does not export GetModule and ReleaseModule";
    Unload();
    return false;
  }
  module_ = get();
  if (module_ == nullptr) {
    error_ = "GetModule returned no module";
    Unload();
    return false;
  }
  // The module gets this host as its IModuleManager, which is how its events later reach
  // DeliverEvent.
  module_->Initialize(this);
  return true;
}

void ModuleHost::Unload() {
  if (module_ != nullptr) {
    module_->DestroyInstance();
    module_ = nullptr;
  }
  if (release_ != nullptr) {
    release_();
    release_ = nullptr;
  }
  if (library_ != nullptr) {
    dlclose(library_);
    library_ = nullptr;
  }
}

int32_t ModuleHost::Invoke(uint32_t serviceId, void* block) {
  // With no module loaded, every service call returns 0.
  return module_ != nullptr ? module_->Invoke(serviceId, block) : 0;
}

void ModuleHost::Pump() {
  if (module_ == nullptr) return;
  const HostEvent pump{HOST_EVENT_PUMP};
  module_->OnEvent(&pump);
}

std::string ModuleHost::Name() const {
  return module_ != nullptr ? Utf16ToUtf8(module_->GetName()) : std::string();
}

void ModuleHost::DeliverEvent(ModuleEvent* event) {
  // A null event is ignored.
  if (event != nullptr) events_.push_back(*event);
}

std::string Utf16ToUtf8(const char16_t* text) {
  std::string out;
  if (text == nullptr) return out;
  for (size_t i = 0; text[i] != 0; ++i) {
    uint32_t c = text[i];
    // A high surrogate followed by a low one becomes one code point, and i skips the low half. For
    // example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high surrogate at the
    // end meets the terminator 0, which fails the test, so the read stays inside the string.
    if (c >= 0xD800 && c <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // An unpaired surrogate of either half becomes U+FFFD.
      c = 0xFFFD;
    }
    // Encodes as 1 to 4 bytes chosen by range; for example, 0xE9 becomes C3 A9.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}
