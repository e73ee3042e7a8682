// The library's two exported entry points; nothing else leaves libAVModule.so (see
// AVModule.map). Called by the host from one thread.
#include "AVModule.h"

#include <avmodule/Module.h>

extern "C" AVMODULE_EXPORT IModule* GetModule() {
  try {
    return AVModule::Acquire();
  } catch (...) {
    return nullptr;
  }
}

extern "C" AVMODULE_EXPORT void ReleaseModule() {
  try {
    AVModule::Release();
  } catch (...) {
  }
}
