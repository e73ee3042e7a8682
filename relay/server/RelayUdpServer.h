// The relay server's socket loop: one IPv4 UDP socket, epoll, batched recvmmsg/sendmmsg,
// feeding a RelayDatagramHandler (the core, or a plain forwarder for comparison).
//
// Contract:
// - Bind and Run are called by one thread (the loop thread); Run returns after Stop.
// - Stop may be called from any thread and from a signal handler (it writes an eventfd).
// - The loop never blocks on a send: a datagram the kernel refuses (EAGAIN) is dropped and
//   counted in sendDropped.
// - Handler Tick runs at least every 100 ms of real time; the handler's own clock decides
//   what is due.
#pragma once

#include "RelayServerCore.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class RelayUdpServer {
 public:
  static constexpr int kBatch = 64;

  explicit RelayUdpServer(RelayDatagramHandler& handler);
  ~RelayUdpServer();
  RelayUdpServer(const RelayUdpServer&) = delete;
  RelayUdpServer& operator=(const RelayUdpServer&) = delete;

  // ip and port in host order; port 0 picks a free port (see Port()).
  bool Bind(uint32_t ip, uint16_t port, std::string* error);
  uint16_t Port() const { return port_; }
  void Run();
  void Stop();

  uint64_t sendDropped() const { return sendDropped_.load(std::memory_order_relaxed); }
  uint64_t sent() const { return sent_.load(std::memory_order_relaxed); }

 private:
  class Outbox;
  void Flush(Outbox& outbox);

  RelayDatagramHandler& handler_;
  int fd_ = -1;
  int epoll_ = -1;
  int wake_ = -1;
  uint16_t port_ = 0;
  std::atomic<uint64_t> sendDropped_{0};
  std::atomic<uint64_t> sent_{0};
};
