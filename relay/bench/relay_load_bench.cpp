// Load benchmark of the relay server on loopback (127.0.0.1 only).
//
// A two-member room: member A sends 430-byte datagrams, the server forwards each to member
// B. The same run measures the real server (AEAD open, replay window, rate limits, AEAD seal
// per recipient) and a plain forwarder with the same socket loop and no crypto.
//
// BM_Throughput/crypto|plain: A sends bursts as fast as it can; counters
//   fwd_per_cpu_s  forwarded datagrams per second of the server thread's CPU time (one core)
//   fwd_per_s      forwarded datagrams per second of wall time
// BM_Delay/crypto|plain: A sends 10,000 datagrams per second for one second; B reads each
//   and matches its sequence number; counters p50_us and p99_us are the send-to-receive
//   delays (client socket, server, client socket) and lost the datagrams that never came.
#include "RelayProtocol.h"
#include "RelayServerCore.h"
#include "RelayUdpServer.h"

#include <CommonDll/Clock.h>
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

using namespace relayproto;

namespace {

constexpr uint32_t kLoopback = 0x7F000001u;
constexpr size_t kDatagram = 430;
constexpr uint32_t kRoom = 7;

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

double ThreadCpuSeconds(pthread_t thread) {
  clockid_t id;
  timespec ts{};
  if (pthread_getcpuclockid(thread, &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Forwards every datagram of one endpoint to the other, unchanged.
class PlainForwarder final : public RelayDatagramHandler {
 public:
  void OnDatagram(const RelayEndpoint& from, const uint8_t* data, size_t length,
                  RelayOutbox& out) override {
    if (!haveA) {
      a = from;
      haveA = true;
    } else if (!haveB && !(from == a)) {
      b = from;
      haveB = true;
    }
    if (!haveB || length > kMaxDatagram) return;
    uint8_t* buffer = out.Acquire();
    std::memcpy(buffer, data, length);
    out.Commit(from == a ? b : a, length);
    forwarded.fetch_add(1, std::memory_order_relaxed);
  }
  void Tick(RelayOutbox&) override {}
  RelayEndpoint a, b;
  bool haveA = false, haveB = false;
  std::atomic<uint64_t> forwarded{0};
};

// One member: a blocking UDP socket with a receive timeout, and the session keys.
struct Member {
  int fd = -1;
  Key pk{}, sk{}, rx{}, tx{};
  uint32_t session = 0;
  uint64_t counter = 1;
  ReplayWindow window;

  explicit Member(uint16_t serverPort) {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(kLoopback);
    to.sin_port = htons(serverPort);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const int size = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  ~Member() { ::close(fd); }

  void Send(const uint8_t* d, size_t n) { (void)!::send(fd, d, n, 0); }
  // Waits (bounded) for a datagram of `type` and opens it.
  bool Expect(uint8_t type) {
    uint8_t d[2048], body[kMaxDatagram];
    for (int i = 0; i < 20; ++i) {
      const ssize_t n = ::recv(fd, d, sizeof d, 0);
      if (n <= 0) continue;
      size_t bodyLength = 0;
      Header h;
      if (!ParseHeader(d, n, &h) || !Open(rx, d, n, body, &bodyLength)) continue;
      window.Accept(h.counter);
      if (h.type == kWelcome) session = h.session;
      if (h.type == type) return true;
    }
    return false;
  }
  // Handshake and join with the crypto server; the plain forwarder only needs a first
  // datagram to learn the address.
  bool Join(const Key& serverPublic, const Key& ticketKey, uint32_t uin) {
    NewKeyPair(&pk, &sk);
    if (!ClientSessionKeys(pk, sk, serverPublic, &rx, &tx)) return false;
    uint8_t ticket[kTicketBytes], hello[kHelloBytes];
    MintTicket(ticketKey, uin, kRoom, 4'000'000'000ull, ticket);
    BuildHello(pk, tx, kRoom, ticket, hello);
    Send(hello, sizeof hello);
    if (!Expect(kWelcome)) return false;
    uint8_t ping[kMaxDatagram];
    const size_t n = Seal(tx, Header{kPing, session, counter++}, nullptr, 0, ping);
    Send(ping, n);
    return Expect(kRoom);
  }
  // A 430-byte media datagram carrying `seq` in its first payload bytes.
  size_t Data(bool crypto, uint64_t seq, uint8_t* out) {
    const size_t payload = kDatagram - kHeaderBytes - kTagBytes - 5;
    uint8_t body[5 + payload] = {};
    PutU32(body, kRoom);
    body[4] = 1;
    PutU64(body + 5, seq);
    if (crypto) return Seal(tx, Header{kData, session, counter++}, body, sizeof body, out);
    std::memset(out, 0, kDatagram);
    PutU64(out + kHeaderBytes + 9, seq);  // where the forwarded media carries it
    return kDatagram;
  }
  // The sequence number of a received media datagram, or -1.
  int64_t Sequence(bool crypto, const uint8_t* d, size_t n) {
    if (!crypto) return n >= kHeaderBytes + 17 ? static_cast<int64_t>(GetU64(d + kHeaderBytes + 9)) : -1;
    uint8_t body[kMaxDatagram];
    size_t bodyLength = 0;
    if (!Open(rx, d, n, body, &bodyLength) || bodyLength < 17) return -1;
    return static_cast<int64_t>(GetU64(body + 9));
  }
};

struct Rig {
  bool crypto;
  ManualClock unused;
  RelayServerSecrets secrets;
  std::unique_ptr<RelayServerCore> core;
  PlainForwarder plain;
  std::unique_ptr<RelayUdpServer> server;
  std::thread thread;
  std::unique_ptr<Member> a, b;

  explicit Rig(bool withCrypto) : crypto(withCrypto) {
    NewKeyPair(&secrets.publicKey, &secrets.secretKey);
    RandomBytes(secrets.ticketKey.data(), kKeyBytes);
    RelayServerLimits limits;
    limits.packetsPerSecond = 100'000'000;
    limits.bytesPerSecond = 4'000'000'000u;
    core = std::make_unique<RelayServerCore>(secrets, limits, Clock::Get(),
                                             [] { return uint64_t{1'700'000'000}; });
    server = std::make_unique<RelayUdpServer>(crypto ? static_cast<RelayDatagramHandler&>(*core)
                                                     : plain);
    std::string error;
    if (!server->Bind(kLoopback, 0, &error)) return;
    thread = std::thread([this] { server->Run(); });
    a = std::make_unique<Member>(server->Port());
    b = std::make_unique<Member>(server->Port());
    if (crypto) {
      a->Join(secrets.publicKey, secrets.ticketKey, 1);
      b->Join(secrets.publicKey, secrets.ticketKey, 2);
    } else {
      uint8_t hi[kDatagram] = {};
      a->Send(hi, sizeof hi);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      b->Send(hi, sizeof hi);  // forwarded to a; drain it
      uint8_t d[2048];
      (void)!::recv(a->fd, d, sizeof d, 0);
    }
  }
  ~Rig() {
    server->Stop();
    if (thread.joinable()) thread.join();
  }
  uint64_t Forwarded() const {
    return crypto ? core->counters().forwarded.load() : plain.forwarded.load();
  }
};

void BM_Throughput(benchmark::State& state) {
  const bool crypto = state.range(0) == 1;
  state.SetLabel(crypto ? "crypto" : "plain");
  Rig rig(crypto);
  constexpr int kBurst = 20000;
  std::vector<uint8_t> burst(size_t{kBurst} * kDatagram);
  std::vector<size_t> lengths(kBurst);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> received{0};
  std::thread reader([&] {
    std::vector<uint8_t> buffers(64 * 2048);
    mmsghdr msgs[64];
    iovec iovs[64];
    while (!stop.load()) {
      for (int i = 0; i < 64; ++i) {
        iovs[i] = iovec{buffers.data() + i * 2048, 2048};
        msgs[i].msg_hdr = msghdr{};
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int n = ::recvmmsg(rig.b->fd, msgs, 64, MSG_WAITFORONE, nullptr);
      if (n > 0) received.fetch_add(n);
    }
  });
  uint64_t forwarded = 0;
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kBurst; ++i) {
      lengths[i] = rig.a->Data(crypto, i, burst.data() + static_cast<size_t>(i) * kDatagram);
    }
    state.ResumeTiming();
    const uint64_t before = rig.Forwarded();
    const double cpu0 = ThreadCpuSeconds(rig.thread.native_handle());
    const int64_t t0 = NowNs();
    mmsghdr msgs[64];
    iovec iovs[64];
    for (int i = 0; i < kBurst; i += 64) {
      const int n = std::min(64, kBurst - i);
      for (int k = 0; k < n; ++k) {
        iovs[k] = iovec{burst.data() + static_cast<size_t>(i + k) * kDatagram, lengths[i + k]};
        msgs[k].msg_hdr = msghdr{};
        msgs[k].msg_hdr.msg_iov = &iovs[k];
        msgs[k].msg_hdr.msg_iovlen = 1;
      }
      (void)::sendmmsg(rig.a->fd, msgs, n, 0);
    }
    // Let the server drain its socket: stop when the count stands still for 20 ms.
    uint64_t last = rig.Forwarded();
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const uint64_t now = rig.Forwarded();
      if (now == last) break;
      last = now;
    }
    wall += (NowNs() - t0) / 1e9 - 0.02;
    cpu += ThreadCpuSeconds(rig.thread.native_handle()) - cpu0;
    forwarded += rig.Forwarded() - before;
  }
  stop = true;
  reader.join();
  state.counters["fwd_per_cpu_s"] = cpu > 0 ? forwarded / cpu : 0;
  state.counters["fwd_per_s"] = wall > 0 ? forwarded / wall : 0;
  state.counters["forwarded"] = static_cast<double>(forwarded);
  state.counters["sent"] = static_cast<double>(kBurst) * static_cast<double>(state.iterations());
  if (crypto) std::fprintf(stderr, "server: %s\n", rig.core->CountersLine().c_str());
}

void BM_Delay(benchmark::State& state) {
  const bool crypto = state.range(0) == 1;
  state.SetLabel(crypto ? "crypto" : "plain");
  prctl(PR_SET_TIMERSLACK, 1);
  Rig rig(crypto);
  constexpr int kCount = 10000;  // one second at 10,000 per second
  auto sentAt = std::make_unique<std::atomic<int64_t>[]>(kCount);
  std::vector<int64_t> delays;
  for (auto _ : state) {
    for (int i = 0; i < kCount; ++i) sentAt[i] = 0;
    delays.clear();
    std::atomic<bool> done{false};
    std::thread reader([&] {
      uint8_t d[2048];
      while (!done.load()) {
        const ssize_t n = ::recv(rig.b->fd, d, sizeof d, 0);
        if (n <= 0) continue;
        const int64_t at = NowNs();
        const int64_t seq = rig.b->Sequence(crypto, d, static_cast<size_t>(n));
        if (seq >= 0 && seq < kCount && sentAt[seq] != 0) delays.push_back(at - sentAt[seq]);
        if (seq == kCount - 1) break;
      }
    });
    uint8_t d[kMaxDatagram];
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int i = 0; i < kCount; ++i) {
      next.tv_nsec += 100'000;
      if (next.tv_nsec >= 1'000'000'000) {
        next.tv_nsec -= 1'000'000'000;
        ++next.tv_sec;
      }
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
      const size_t n = rig.a->Data(crypto, i, d);
      sentAt[i] = NowNs();
      rig.a->Send(d, n);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    done = true;
    reader.join();
  }
  std::sort(delays.begin(), delays.end());
  auto pct = [&](double p) {
    return delays.empty() ? 0.0 : delays[static_cast<size_t>(p * (delays.size() - 1))] / 1000.0;
  };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["lost"] = static_cast<double>(kCount - static_cast<int64_t>(delays.size()));
}

}  // namespace

BENCHMARK(BM_Throughput)->Arg(0)->Arg(1)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Delay)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
