// The relay server's socket loop. See RelayUdpServer.h.
#include "RelayUdpServer.h"

#include <CommonDll/AssertLogger.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

// Runs the relay's UDP loop. Bind opens a non-blocking IPv4 socket, an epoll set and an eventfd.
// Run waits on epoll, passes received datagrams in recvmmsg batches to the handler, and sends the
// handler's output with sendmmsg. Outbox is the RelayOutbox the handler writes into: Acquire lends
// the next of kBatch fixed buffers, Commit records its destination, and Flush sends every
// committed entry and empties the outbox. Stop writes the eventfd, which ends Run at its next
// wakeup.
class RelayUdpServer::Outbox final : public RelayOutbox {
 public:
  explicit Outbox(RelayUdpServer& server) : server_(server) {
    std::memset(headers_, 0, sizeof headers_);
  }
  uint8_t* Acquire() override {
    // A full outbox is sent before another buffer is lent, so a handler may emit any number of
    // datagrams per call; only Commit advances count_, so each Acquire must be followed by its
    // Commit.
    if (count_ == kBatch) server_.Flush(*this);
    return buffers_[count_];
  }
  void Commit(const RelayEndpoint& to, size_t length) override {
    // The address, iovec and header sit in per-slot members, so the pointers stored in the header
    // stay valid until Flush sends them.
    sockaddr_in& a = addrs_[count_];
    a = sockaddr_in{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(to.ip);
    a.sin_port = htons(to.port);
    iovs_[count_].iov_base = buffers_[count_];
    iovs_[count_].iov_len = length;
    msghdr& h = headers_[count_].msg_hdr;
    h = msghdr{};
    h.msg_name = &a;
    h.msg_namelen = sizeof a;
    h.msg_iov = &iovs_[count_];
    h.msg_iovlen = 1;
    ++count_;
  }

 private:
  friend class RelayUdpServer;
  RelayUdpServer& server_;
  int count_ = 0;
  uint8_t buffers_[kBatch][relayproto::kMaxDatagram];
  sockaddr_in addrs_[kBatch];
  iovec iovs_[kBatch];
  mmsghdr headers_[kBatch];
};

RelayUdpServer::RelayUdpServer(RelayDatagramHandler& handler) : handler_(handler) {}

RelayUdpServer::~RelayUdpServer() {
  if (fd_ >= 0) ::close(fd_);
  if (epoll_ >= 0) ::close(epoll_);
  if (wake_ >= 0) ::close(wake_);
}

bool RelayUdpServer::Bind(uint32_t ip, uint16_t port, std::string* error) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd_ < 0 || epoll_ < 0 || wake_ < 0) {
    *error = std::string("socket set-up failed: ") + std::strerror(errno);
    return false;
  }
  // Requests 4 MiB (4 << 20) kernel buffers; the results are not checked.
  const int size = 4 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ip);
  a.sin_port = htons(port);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    *error = std::string("bind failed: ") + std::strerror(errno);
    return false;
  }
  // With port 0 the kernel picks the port; getsockname reads it back for Port().
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd_;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd_, &ev);
  ev.data.fd = wake_;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
  return true;
}

void RelayUdpServer::Stop() {
  const uint64_t one = 1;
  if (wake_ >= 0) {
    // Stop only calls write() on the eventfd, which a signal handler may do; the eventfd is never
    // read, so it stays readable and every later epoll_wait reports it.
    ssize_t ignored = ::write(wake_, &one, sizeof one);
    (void)ignored;
  }
}

void RelayUdpServer::Flush(Outbox& outbox) {
  int done = 0;
  // sendmmsg may send only a prefix of the batch, so the loop resumes at the first unsent header.
  while (done < outbox.count_) {
    const int n = ::sendmmsg(fd_, outbox.headers_ + done,
                             static_cast<unsigned>(outbox.count_ - done), MSG_DONTWAIT);
    if (n > 0) {
      done += n;
      sent_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN or a per-destination error: drop the first datagram and go on.
    ++done;
    sendDropped_.fetch_add(1, std::memory_order_relaxed);
  }
  outbox.count_ = 0;
}

void RelayUdpServer::Run() {
  auto outbox = std::make_unique<Outbox>(*this);
  // Receive buffers, one per batch slot.
  auto buffers = std::make_unique<uint8_t[]>(kBatch * 2048);
  sockaddr_in addrs[kBatch];
  iovec iovs[kBatch];
  mmsghdr msgs[kBatch];
  for (;;) {
    epoll_event events[2];
    // The 50 ms timeout lets Tick run even when no datagram arrives.
    const int n = ::epoll_wait(epoll_, events, 2, 50);
    bool stop = false;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == wake_) stop = true;
    }
    if (stop) break;
    // Drain the socket in batches; bounded so Tick still runs under a flood.
    for (int round = 0; round < 64; ++round) {
      for (int i = 0; i < kBatch; ++i) {
        iovs[i].iov_base = buffers.get() + i * 2048;
        iovs[i].iov_len = 2048;
        msgs[i].msg_hdr = msghdr{};
        msgs[i].msg_hdr.msg_name = &addrs[i];
        msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_len = 0;
      }
      // The slots are rebuilt each round because recvmmsg overwrites msg_namelen and msg_len.
      const int got = ::recvmmsg(fd_, msgs, kBatch, MSG_DONTWAIT, nullptr);
      if (got <= 0) break;
      for (int i = 0; i < got; ++i) {
        // Skips non-IPv4 senders and any datagram longer than its 2048-byte slot, which the kernel
        // truncated.
        if (msgs[i].msg_hdr.msg_namelen != sizeof(sockaddr_in) ||
            addrs[i].sin_family != AF_INET || (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
          continue;
        }
        const RelayEndpoint from{ntohl(addrs[i].sin_addr.s_addr), ntohs(addrs[i].sin_port)};
        handler_.OnDatagram(from, buffers.get() + i * 2048, msgs[i].msg_len, *outbox);
      }
      // Sending after each batch frees the outbox buffers and gets replies out before the next
      // batch is read.
      Flush(*outbox);
      // A short batch means the socket is empty for now.
      if (got < kBatch) break;
    }
    handler_.Tick(*outbox);
    Flush(*outbox);
  }
  Flush(*outbox);
}
