// Listeners shared by the relay back ends' tests.
#pragma once

#include <Channel/ILogicListener.h>

#include <atomic>
#include <thread>

// Counts callbacks, and counts as late every one that arrives after `unregistered` is set.
class GuardedListener final : public ILogicListener {
 public:
  std::atomic<bool> unregistered{false};
  std::atomic<int> received{0};
  std::atomic<int> late{0};
  void OnLogicOpen() override {}
  void OnRecv(const uint8_t*, uint32_t) override {
    if (unregistered.load()) ++late;
    std::this_thread::yield();
    ++received;
  }
  void OnLogicClose(uint8_t) override {}
  void OnLogicNotify(uint32_t) override {}
};
