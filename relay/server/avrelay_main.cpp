// avrelay: the relay server.
//
//   avrelay [--listen ADDR:PORT] --key-file FILE --ticket-secret-file FILE [limits]
//   avrelay genkeys --key-file FILE --pub-file FILE --ticket-secret-file FILE
//
// Serving: forwards every member's media to the other members of its rooms (see
// docs/relay-protocol.md). Both secrets are read from files that only their owner may read;
// the server refuses to start without them. SIGINT or SIGTERM stops it cleanly; the counters
// are printed on exit and every --stats seconds.
// Limits: --max-sessions N --max-members N --max-rooms N --pps N --bps N --handshakes N
// Other:  --log DEST (off, stderr, stdout or a file), --stats SECONDS (0 = only at exit)
//
// genkeys: creates the server's key-exchange key pair and a ticket secret (files must not
// exist yet; secrets get mode 0600). Clients need the public key file; ticket minters need
// the ticket secret.
#include "RelayServerCore.h"
#include "RelayUdpServer.h"

#include <CommonDll/AssertLogger.h>
#include <CommonDll/Clock.h>

#include <arpa/inet.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

RelayUdpServer* g_server = nullptr;

void OnSignal(int) {
  if (g_server != nullptr) g_server->Stop();
}

void Usage() {
  std::fprintf(stderr,
               "usage: avrelay [--listen ADDR:PORT] --key-file FILE --ticket-secret-file FILE\n"
               "               [--max-sessions N] [--max-members N] [--max-rooms N] [--pps N]\n"
               "               [--bps N] [--handshakes N] [--log DEST] [--stats SECONDS]\n"
               "       avrelay genkeys --key-file FILE --pub-file FILE --ticket-secret-file FILE\n");
}

bool ParseEndpoint(const std::string& text, uint32_t* ip, uint16_t* port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  in_addr a{};
  if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &a) != 1) return false;
  char* end = nullptr;
  const unsigned long p = std::strtoul(text.c_str() + colon + 1, &end, 10);
  if (end == nullptr || *end != '\0' || p > 65535) return false;
  *ip = ntohl(a.s_addr);
  *port = static_cast<uint16_t>(p);
  return true;
}

bool ParseCount(const char* text, uint32_t* out) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || v == 0 || v > 0xFFFFFFFFul) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

int GenKeys(const std::string& keyFile, const std::string& pubFile,
            const std::string& ticketFile) {
  if (keyFile.empty() || pubFile.empty() || ticketFile.empty()) {
    Usage();
    return 2;
  }
  if (!relayproto::CryptoInit()) return 1;
  relayproto::Key pk{}, sk{}, ticket{};
  relayproto::NewKeyPair(&pk, &sk);
  relayproto::RandomBytes(ticket.data(), ticket.size());
  std::string error;
  const bool ok = relayproto::WriteKeyFile(keyFile, sk, true, &error) &&
                  relayproto::WriteKeyFile(pubFile, pk, false, &error) &&
                  relayproto::WriteKeyFile(ticketFile, ticket, true, &error);
  relayproto::Wipe(sk.data(), sk.size());
  relayproto::Wipe(ticket.data(), ticket.size());
  if (!ok) {
    std::fprintf(stderr, "avrelay: %s\n", error.c_str());
    return 1;
  }
  std::printf("avrelay: wrote %s, %s and %s\n", keyFile.c_str(), pubFile.c_str(),
              ticketFile.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string keyFile, pubFile, ticketFile, log, listen = "127.0.0.1:7000";
  RelayServerLimits limits;
  uint32_t statsSeconds = 0;
  bool genkeys = false;
  int first = 1;
  if (argc > 1 && std::strcmp(argv[1], "genkeys") == 0) {
    genkeys = true;
    first = 2;
  }
  for (int i = first; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) {
      Usage();
      return 2;
    }
    const char* value = argv[++i];
    bool ok = true;
    if (arg == "--key-file") keyFile = value;
    else if (arg == "--pub-file") pubFile = value;
    else if (arg == "--ticket-secret-file") ticketFile = value;
    else if (arg == "--listen") listen = value;
    else if (arg == "--log") log = value;
    else if (arg == "--max-sessions") ok = ParseCount(value, &limits.maxSessions);
    else if (arg == "--max-members") ok = ParseCount(value, &limits.maxMembersPerRoom);
    else if (arg == "--max-rooms") ok = ParseCount(value, &limits.maxRoomsPerMember);
    else if (arg == "--pps") ok = ParseCount(value, &limits.packetsPerSecond);
    else if (arg == "--bps") ok = ParseCount(value, &limits.bytesPerSecond);
    else if (arg == "--handshakes") ok = ParseCount(value, &limits.handshakesPerSecond);
    else if (arg == "--stats") ok = ParseCount(value, &statsSeconds);
    else ok = false;
    if (!ok) {
      std::fprintf(stderr, "avrelay: bad option '%s'\n", arg.c_str());
      Usage();
      return 2;
    }
  }
  if (genkeys) return GenKeys(keyFile, pubFile, ticketFile);
  if (!log.empty() && !g_Logger.Configure(log, "info")) {
    std::fprintf(stderr, "avrelay: cannot log to '%s'\n", log.c_str());
    return 2;
  }
  if (keyFile.empty() || ticketFile.empty()) {
    std::fprintf(stderr, "avrelay: refusing to start without --key-file and "
                         "--ticket-secret-file\n");
    return 2;
  }
  uint32_t ip = 0;
  uint16_t port = 0;
  if (!ParseEndpoint(listen, &ip, &port)) {
    std::fprintf(stderr, "avrelay: bad listen address '%s'\n", listen.c_str());
    return 2;
  }
  if (!relayproto::CryptoInit()) {
    std::fprintf(stderr, "avrelay: crypto library failed to initialise\n");
    return 1;
  }
  RelayServerSecrets secrets;
  std::string error;
  if (!relayproto::ReadKeyFile(keyFile, true, &secrets.secretKey, &error) ||
      !relayproto::ReadKeyFile(ticketFile, true, &secrets.ticketKey, &error)) {
    std::fprintf(stderr, "avrelay: %s\n", error.c_str());
    return 2;
  }
  secrets.publicKey = relayproto::PublicKeyFor(secrets.secretKey);

  // Ticket expiry is in Unix seconds, so the core is given the wall clock here.
  RelayServerCore core(secrets, limits, Clock::Get(), [] {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  });
  relayproto::Wipe(&secrets, sizeof secrets);
  RelayUdpServer server(core);
  if (!server.Bind(ip, port, &error)) {
    std::fprintf(stderr, "avrelay: %s\n", error.c_str());
    return 1;
  }
  g_server = &server;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::printf("avrelay: listening on %s:%u\n", listen.substr(0, listen.rfind(':')).c_str(),
              server.Port());
  std::fflush(stdout);
  g_Logger.LogAssert("avrelay: listening on port %u\n", server.Port());

  Sleeper statsSleeper;
  std::thread stats;
  if (statsSeconds != 0) {
    stats = std::thread([&] {
      while (Clock::Get().SleepFor(int64_t{statsSeconds} * 1000, statsSleeper)) {
        std::printf("avrelay: %s\n", core.CountersLine().c_str());
        std::fflush(stdout);
      }
    });
  }
  server.Run();
  statsSleeper.Interrupt();
  if (stats.joinable()) stats.join();
  g_server = nullptr;
  std::printf("avrelay: stopped; %s sendDropped=%llu\n", core.CountersLine().c_str(),
              static_cast<unsigned long long>(server.sendDropped()));
  g_Logger.LogAssert("avrelay: stopped; %s\n", core.CountersLine().c_str());
  g_Logger.Flush();
  return 0;
}
