// Load benchmark of the relay server on loopback (127.0.0.1 only).
//
// A two-member room: member A sends 430-byte datagrams, the server forwards each to member
// B. The same run measures the real server (AEAD open, replay window, rate limits, AEAD seal
// per recipient) and a plain forwarder with the same socket loop and no crypto. The argument
// picks the server: 0 plain, 1 crypto held to ChaCha20-Poly1305, 2 crypto with the AEAD the
// hello negotiates (AES-256-GCM when the CPU has it).
//
// BM_Throughput: A sends bursts as fast as it can; counters
//   fwd_per_cpu_s  forwarded datagrams per second of the server thread's CPU time (one core)
//   fwd_per_s      forwarded datagrams per second of wall time
// BM_Delay: A sends 10,000 datagrams per second for one second, each at an absolute
//   deadline (a late wake-up is caught up, never shifts the schedule); B blocks in recvmsg
//   and matches each datagram's sequence number. Counters: p50_us and p99_us from A's send
//   call to the datagram's arrival in B's socket (the kernel's receive stamp,
//   SO_TIMESTAMPNS), which is the relay's forwarding delay with loopback both ways and none
//   of B's own wake-up; p99_read_us the same up to B's thread holding it (adds B's
//   scheduling); lost the datagrams that never came. The second argument 1
//   asks for a real-time priority (SCHED_FIFO 1) for the server thread; it needs
//   CAP_SYS_NICE or an RLIMIT_RTPRIO above 0, and server_rt says whether it was granted
//   (without it the thread keeps its normal priority).
// On two or more CPUs the server thread runs on CPU 1 and the members' threads (sender,
// receiver) on CPU 0, so the load generator never queues the server behind itself and the
// throughput figures do not depend on where the scheduler happened to put the threads.
// Repeat for a spread: --benchmark_repetitions=5.
#include "RelayProtocol.h"
#include "RelayServerCore.h"
#include "RelayUdpServer.h"

#include <CommonDll/Clock.h>
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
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
#include <string>
#include <thread>
#include <vector>

using namespace relayproto;

namespace {

constexpr uint32_t kLoopback = 0x7F000001u;
constexpr size_t kDatagram = 430;
constexpr uint32_t kRoomId = 7;

// The clock of the kernel's socket receive stamps.
int64_t RealNs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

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

// Pins a thread to one CPU (allowed without privileges); false when the CPU is not ours.
bool PinTo(pthread_t thread, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(thread, sizeof set, &set) == 0;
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

const char* ModeLabel(int64_t mode) {
  return mode == 0 ? "plain" : mode == 1 ? "crypto chacha" : "crypto negotiated";
}

// One member: a blocking UDP socket with a receive timeout, and the session keys.
struct Member {
  int fd = -1;
  Key pk{}, sk{}, rx{}, tx{};
  Cipher rxc, txc;  // the session's keys with the AEAD the welcome names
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
      if (!ParseHeader(d, n, &h)) continue;
      const bool opened = h.type == kWelcome ? Open(rx, d, n, body, &bodyLength)
                                             : Open(rxc, d, n, body, &bodyLength);
      if (!opened) continue;
      window.Accept(h.counter);
      if (h.type == kWelcome) {
        ServerMessage m;
        if (!ParseServerMessage(kWelcome, body, bodyLength, &m) || !rxc.Set(m.aead, rx) ||
            !txc.Set(m.aead, tx)) {
          return false;
        }
        session = h.session;
      }
      if (h.type == type) return true;
    }
    return false;
  }
  // Handshake and join with the crypto server; the plain forwarder only needs a first
  // datagram to learn the address.
  bool Join(const Key& serverPublic, const Key& ticketKey, uint32_t uin, bool offerAes) {
    NewKeyPair(&pk, &sk);
    if (!ClientSessionKeys(pk, sk, serverPublic, &rx, &tx)) return false;
    uint8_t ticket[kTicketBytes], hello[kHelloBytes];
    MintTicket(ticketKey, uin, kRoomId, 4'000'000'000ull, ticket);
    BuildHello(pk, tx, LocalAeadOffer(offerAes), kRoomId, ticket, hello);
    Send(hello, sizeof hello);
    if (!Expect(kWelcome)) return false;
    uint8_t ping[kMaxDatagram];
    const size_t n = Seal(txc, Header{kPing, session, counter++}, nullptr, 0, ping);
    Send(ping, n);
    return Expect(kRoom);
  }
  // A 430-byte media datagram carrying `seq` in its first payload bytes.
  size_t Data(bool crypto, uint64_t seq, uint8_t* out) {
    const size_t payload = kDatagram - kHeaderBytes - kTagBytes - 5;
    uint8_t body[5 + payload] = {};
    PutU32(body, kRoomId);
    body[4] = 1;
    PutU64(body + 5, seq);
    if (crypto) return Seal(txc, Header{kData, session, counter++}, body, sizeof body, out);
    std::memset(out, 0, kDatagram);
    PutU64(out + kHeaderBytes + 9, seq);  // where the forwarded media carries it
    return kDatagram;
  }
  // The sequence number of a received media datagram, or -1.
  int64_t Sequence(bool crypto, const uint8_t* d, size_t n) {
    if (!crypto) return n >= kHeaderBytes + 17 ? static_cast<int64_t>(GetU64(d + kHeaderBytes + 9)) : -1;
    uint8_t body[kMaxDatagram];
    size_t bodyLength = 0;
    if (!Open(rxc, d, n, body, &bodyLength) || bodyLength < 17) return -1;
    return static_cast<int64_t>(GetU64(body + 9));
  }
};

struct Rig {
  bool crypto;
  bool joined = false;
  bool pinned = false;
  ManualClock unused;
  RelayServerSecrets secrets;
  std::unique_ptr<RelayServerCore> core;
  PlainForwarder plain;
  std::unique_ptr<RelayUdpServer> server;
  std::thread thread;
  std::unique_ptr<Member> a, b;

  explicit Rig(int64_t mode) : crypto(mode != 0) {
    NewKeyPair(&secrets.publicKey, &secrets.secretKey);
    RandomBytes(secrets.ticketKey.data(), kKeyBytes);
    RelayServerLimits limits;
    limits.packetsPerSecond = 100'000'000;
    limits.bytesPerSecond = 4'000'000'000u;
    limits.allowAesGcm = mode == 2;
    core = std::make_unique<RelayServerCore>(secrets, limits, Clock::Get(),
                                             [] { return uint64_t{1'700'000'000}; });
    server = std::make_unique<RelayUdpServer>(crypto ? static_cast<RelayDatagramHandler&>(*core)
                                                     : plain);
    std::string error;
    if (!server->Bind(kLoopback, 0, &error)) return;
    thread = std::thread([this] { server->Run(); });
    // The server on CPU 1, the members' threads on CPU 0: the server never waits behind the
    // load it measures, and every run splits the work the same way.
    if (std::thread::hardware_concurrency() >= 2) {
      pinned = PinTo(thread.native_handle(), 1) && PinTo(pthread_self(), 0);
    }
    a = std::make_unique<Member>(server->Port());
    b = std::make_unique<Member>(server->Port());
    if (crypto) {
      joined = a->Join(secrets.publicKey, secrets.ticketKey, 1, mode == 2) &&
               b->Join(secrets.publicKey, secrets.ticketKey, 2, mode == 2);
    } else {
      uint8_t hi[kDatagram] = {};
      a->Send(hi, sizeof hi);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      b->Send(hi, sizeof hi);  // forwarded to a; drain it
      uint8_t d[2048];
      joined = ::recv(a->fd, d, sizeof d, 0) > 0;
    }
  }
  ~Rig() {
    server->Stop();
    if (thread.joinable()) thread.join();
    if (pinned) {  // the benchmark's main thread gets all CPUs back
      cpu_set_t all;
      CPU_ZERO(&all);
      for (unsigned i = 0; i < std::thread::hardware_concurrency(); ++i) CPU_SET(i, &all);
      pthread_setaffinity_np(pthread_self(), sizeof all, &all);
    }
  }
  uint64_t Forwarded() const {
    return crypto ? core->counters().forwarded.load() : plain.forwarded.load();
  }
};

void BM_Throughput(benchmark::State& state) {
  const bool crypto = state.range(0) != 0;
  state.SetLabel(ModeLabel(state.range(0)));
  Rig rig(state.range(0));
  if (!rig.joined) {
    state.SkipWithError("members could not join");
    return;
  }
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
  const bool crypto = state.range(0) != 0;
  state.SetLabel(std::string(ModeLabel(state.range(0))) + (state.range(1) ? " rt" : ""));
  prctl(PR_SET_TIMERSLACK, 1);
  Rig rig(state.range(0));
  if (!rig.joined) {
    state.SkipWithError("members could not join");
    return;
  }
  // On request, the server thread first in line for a core when the system allows it (no
  // root assumed: without the right the call fails and the thread keeps its priority).
  sched_param rt{};
  rt.sched_priority = 1;
  const bool serverRt = state.range(1) != 0 &&
                        pthread_setschedparam(rig.thread.native_handle(), SCHED_FIFO, &rt) == 0;
  constexpr int kCount = 10000;  // one second at 10,000 per second
  auto sentAt = std::make_unique<std::atomic<int64_t>[]>(kCount);
  const int on = 1;
  const bool stamped =
      ::setsockopt(rig.b->fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
  std::vector<int64_t> delays, readDelays;
  delays.reserve(kCount);  // the reader does not allocate while it measures
  readDelays.reserve(kCount);
  for (auto _ : state) {
    for (int i = 0; i < kCount; ++i) sentAt[i] = 0;
    delays.clear();
    readDelays.clear();
    std::atomic<bool> done{false};
    // Blocks in recvmsg (200 ms timeout) between datagrams: it takes no CPU from the server.
    std::thread reader([&] {
      uint8_t d[2048];
      alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(timespec))];
      while (!done.load()) {
        iovec iov{d, sizeof d};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(rig.b->fd, &msg, 0);
        if (n <= 0) continue;
        const int64_t readAt = RealNs();
        int64_t arrivedAt = readAt;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
          if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec ts;
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            arrivedAt = int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
          }
        }
        const int64_t seq = rig.b->Sequence(crypto, d, static_cast<size_t>(n));
        if (seq >= 0 && seq < kCount && sentAt[seq] != 0) {
          delays.push_back(arrivedAt - sentAt[seq]);
          readDelays.push_back(readAt - sentAt[seq]);
        }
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
      sentAt[i] = RealNs();
      rig.a->Send(d, n);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    done = true;
    reader.join();
  }
  auto pct = [](std::vector<int64_t>& v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[static_cast<size_t>(p * (v.size() - 1))] / 1000.0;
  };
  if (!stamped) state.SkipWithError("no SO_TIMESTAMPNS");
  state.counters["p50_us"] = pct(delays, 0.50);
  state.counters["p99_us"] = pct(delays, 0.99);
  state.counters["p99_read_us"] = pct(readDelays, 0.99);
  state.counters["lost"] = static_cast<double>(kCount - static_cast<int64_t>(delays.size()));
  state.counters["server_rt"] = serverRt ? 1 : 0;
}

}  // namespace

BENCHMARK(BM_Throughput)->Arg(0)->Arg(1)->Arg(2)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Delay)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
