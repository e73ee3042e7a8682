// The host's relay commands. See RelayCommands.h.
#include "RelayCommands.h"

#include "ModuleHost.h"
#include "VoiceCommands.h"

#include <avmodule/ServiceBlocks.h>
#include <avmodule/ServiceIds.h>

#include <Channel/RelayManger.h>
#include <Channel/RelayMembership.h>
#include <Channel/RelayTicket.h>
#include <CommonDll/Clock.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace {

// Accepts only a whole decimal string that fits in 32 bits. "70000" passes, while "12x" and
// "4294967296" fail.
bool ParseU32(const std::string& text, uint32_t* out) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  // The empty check is needed because strtoull on "" leaves end at the terminator, so without it
  // an empty string would parse as 0.
  if (text.empty() || *end != '\0' || v > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Unix seconds: tickets expire by the wall clock, shared with the relay.
uint64_t WallSeconds() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Prints membership as the relay library reports it (receive thread), then hands every
// call on to `next` (the room's voice) when there is one.
class MembershipPrinter final : public IRelayMembershipObserver {
 public:
  // A null next means membership is only printed and not forwarded.
  explicit MembershipPrinter(IRelayMembershipObserver* next) : next_(next) {}
  void OnRoomJoined(uint32_t room, uint8_t result, const uint32_t* members,
                    size_t count) override {
    Print(room, result, members, count);
    if (next_ != nullptr) next_->OnRoomJoined(room, result, members, count);
  }
  void OnMemberJoined(uint32_t room, uint32_t uin) override {
    Print(room, uin);
    if (next_ != nullptr) next_->OnMemberJoined(room, uin);
  }
  void OnMemberLeft(uint32_t room, uint32_t uin, uint8_t reason) override {
    PrintLeft(room, uin, reason);
    if (next_ != nullptr) next_->OnMemberLeft(room, uin, reason);
  }
  void OnRoomLost(uint32_t room, uint8_t reason) override {
    PrintLost(room);
    if (next_ != nullptr) next_->OnRoomLost(room, reason);
  }
  // The join loop polls this on the host thread while the callbacks run on the relay receive
  // thread, hence the lock. It also turns true when the room is lost, not only when a join is
  // refused.
  bool Refused() {
    std::lock_guard<std::mutex> lock(mutex_);
    return refused_;
  }

 private:
  void Print(uint32_t room, uint8_t result, const uint32_t* members, size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A refused join leaves present_ untouched.
    if (result != RelayTicket::kJoinOk) {
      std::printf("room %u: join refused: %s\n", room, RelayTicket::JoinResultName(result));
      refused_ = true;
    } else {
      // The members are merged into a set, so a uin reported twice is listed once.
      present_.insert(members, members + count);
      std::printf("room %u: joined; present:%s\n", room, List().c_str());
    }
    std::fflush(stdout);
  }
  void Print(uint32_t room, uint32_t uin) {
    std::lock_guard<std::mutex> lock(mutex_);
    present_.insert(uin);
    std::printf("room %u: %u joined; present:%s\n", room, uin, List().c_str());
    std::fflush(stdout);
  }
  void PrintLeft(uint32_t room, uint32_t uin, uint8_t reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    present_.erase(uin);
    std::printf("room %u: %u %s; present:%s\n", room, uin,
                reason == 3 ? "timed out" : "left", List().c_str());
    std::fflush(stdout);
  }
  void PrintLost(uint32_t room) {
    std::lock_guard<std::mutex> lock(mutex_);
    present_.clear();
    // Marking the session refused stops the join loop at its next tick and makes the command exit
    // with 1.
    refused_ = true;
    std::printf("room %u: lost (the relay stopped answering)\n", room);
    std::fflush(stdout);
  }
  std::string List() const {
    // Each entry carries its own leading space so the list follows "present:" directly; for
    // example, {1001, 1002} gives " 1001 1002".
    if (present_.empty()) return " (nobody else)";
    std::string text;
    for (uint32_t uin : present_) text += " " + std::to_string(uin);
    return text;
  }
  IRelayMembershipObserver* const next_;
  std::mutex mutex_;
  std::set<uint32_t> present_;  // guarded by mutex_
  bool refused_ = false;        // guarded by mutex_
};

}  // namespace

// Mints a ticket for one uin and room that expires at the current Unix time plus ttl (300 s by
// default). The ticket is written as hex with a newline to stdout, or to --out. Returns 2 for bad
// usage and 1 when the key can't be read or the file can't be written.
int RunTicketCommand(int argc, char** argv) {
  OptionMap o;
  uint32_t uin = 0, room = 0, ttl = 300;
  // o["--uin"] inserts an empty value when the option is absent, and ParseU32 rejects it, so a
  // missing --uin or --room is a usage error.
  if (!ParseOptionPairs(argc, argv, &o) || o.count("--ticket-secret-file") == 0 ||
      !ParseU32(o["--uin"], &uin) || !ParseU32(o["--room"], &room) ||
      (o.count("--ttl") != 0 && !ParseU32(o["--ttl"], &ttl))) {
    std::fprintf(stderr,
                 "usage: avchat ticket --ticket-secret-file FILE --uin UIN --room ROOM "
                 "[--ttl SECONDS] [--out FILE]\n");
    return 2;
  }
  uint8_t secret[RelayTicket::kKeyBytes];
  std::string error;
  if (!RelayTicket::ReadKeyFile(o["--ticket-secret-file"], true, secret, &error)) {
    std::fprintf(stderr, "avchat ticket: %s\n", error.c_str());
    return 1;
  }
  uint8_t ticket[RelayTicket::kTicketBytes];
  // At wall time T with --ttl 60, the ticket expires at T + 60.
  RelayTicket::Mint(secret, uin, room, WallSeconds() + ttl, ticket);
  // The key and ticket bytes are wiped as soon as the hex text exists, before either output path.
  RelayTicket::Wipe(secret, sizeof secret);
  const std::string text = RelayTicket::ToHex(ticket, sizeof ticket) + "\n";
  RelayTicket::Wipe(ticket, sizeof ticket);
  if (o.count("--out") == 0) {
    std::fputs(text.c_str(), stdout);
    return 0;
  }
  // Mode 0600 takes effect only when the file is created, and O_TRUNC drops any old content. A
  // short write counts as failure.
  const int fd = ::open(o["--out"].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) ==
                                 static_cast<ssize_t>(text.size());
  if (fd >= 0) ::close(fd);
  if (!ok) {
    std::fprintf(stderr, "avchat ticket: cannot write %s\n", o["--out"].c_str());
    return 1;
  }
  return 0;
}

// Joins a room through the relay for up to --seconds (30 by default), printing membership and,
// with --voice, running the room's voice. Returns 2 for bad usage, 1 for setup failure or a
// refused or lost room, and 0 otherwise.
int RunJoinCommand(int argc, char** argv, const std::string& defaultModule) {
  OptionMap o;
  uint32_t uin = 0, room = 0, seconds = 30;
  const bool parsed = ParseOptionPairs(argc, argv, &o);
  const std::string relay = o["--relay"];
  const size_t colon = relay.rfind(':');
  uint32_t port = 0;
  in_addr ip{};
  const bool voiceOn = o.count("--voice") != 0;
  bool known = true;
  // Any name outside the plain list is a usage error, and device options count as known only
  // together with --voice.
  for (const auto& entry : o) {
    const std::string& name = entry.first;
    const bool plain = name == "--relay" || name == "--server-key" || name == "--uin" ||
                       name == "--room" || name == "--ticket-file" || name == "--seconds" ||
                       name == "--module" || name == "--voice";
    if (!plain && !(voiceOn && VoiceOptions::IsDeviceOption(name))) known = false;
  }
  if (!parsed || !known || o.count("--server-key") == 0 || o.count("--ticket-file") == 0 ||
      !ParseU32(o["--uin"], &uin) || !ParseU32(o["--room"], &room) ||
      (o.count("--seconds") != 0 && !ParseU32(o["--seconds"], &seconds)) ||
      colon == std::string::npos || inet_pton(AF_INET, relay.substr(0, colon).c_str(), &ip) != 1 ||
      !ParseU32(relay.substr(colon + 1), &port) || port == 0 || port > 65535) {
    std::fprintf(stderr,
                 "usage: avchat join --relay ADDR:PORT --server-key FILE --uin UIN --room ROOM "
                 "--ticket-file FILE [--seconds N] [--module PATH]\n"
                 "         [--voice [--capture N | --tone HZ [--marks 1] | --capture-wav FILE] "
                 "[--playback N | --playback-wav FILE] [--event-log FILE]]\n"
                 "       (device options need --voice)\n");
    return 2;
  }
  VoiceOptions voiceOptions;
  std::string error;
  if (voiceOn && !ParseVoiceOptions(o, &voiceOptions, &error)) {
    std::fprintf(stderr, "avchat join: %s\n", error.c_str());
    return 1;
  }
  uint8_t serverKey[RelayTicket::kKeyBytes];
  if (!RelayTicket::ReadKeyFile(o["--server-key"], false, serverKey, &error)) {
    std::fprintf(stderr, "avchat join: %s\n", error.c_str());
    return 1;
  }
  std::string ticketText;
  {
    std::ifstream in(o["--ticket-file"]);
    std::getline(in, ticketText);
  }
  uint8_t ticket[RelayTicket::kTicketBytes];
  const bool ticketOk = RelayTicket::FromHex(ticketText, ticket, sizeof ticket);
  // The hex text is wiped whether or not it decoded.
  RelayTicket::Wipe(ticketText.data(), ticketText.size());
  if (!ticketOk) {
    std::fprintf(stderr, "avchat join: %s does not hold a ticket (128 hex digits)\n",
                 o["--ticket-file"].c_str());
    return 1;
  }

  // The module creates its audio platform when it loads: the virtual devices' settings
  // must be in the environment before that.
  if (voiceOn) PrepareVoiceEnvironment(voiceOptions);
  ModuleHost host;
  RoomVoice voice(host, room, uin);
  // Without --voice, the printer has nothing to forward to.
  MembershipPrinter printer(voiceOn ? &voice : nullptr);
  // The backend, server key, ticket and observer are all set before the module loads and before
  // SERVICE_AV_RELAY_CONN is invoked.
  RelayManger::SelectBackend("udp");
  RelayManger::SetServerPublicKey(serverKey, sizeof serverKey);
  RelayManger::SetJoinTicket(room, ticket, sizeof ticket);
  RelayTicket::Wipe(ticket, sizeof ticket);
  RelayManger::SetMembershipObserver(&printer);

  const std::string module = o.count("--module") != 0 ? o["--module"] : defaultModule;
  if (!host.Load(module)) {
    std::fprintf(stderr, "avchat join: %s\n", host.error().c_str());
    // Each exit path clears the observer because printer is a local that dies on return.
    RelayManger::SetMembershipObserver(nullptr);
    return 1;
  }
  if (voiceOn && !SelectVoiceDevices(host, voiceOptions, &error)) {
    std::fprintf(stderr, "avchat join: %s\n", error.c_str());
    RelayManger::SetMembershipObserver(nullptr);
    host.Unload();
    return 1;
  }
  avmodule::RelayCfgBlock cfg{};
  AV_BLOCK_SET(avmodule::RelayCfgBlock, value0, &cfg, ntohl(ip.s_addr));
  AV_BLOCK_SET(avmodule::RelayCfgBlock, value1, &cfg, uin);
  AV_BLOCK_SET(avmodule::RelayCfgBlock, value2, &cfg, static_cast<uint16_t>(port));
  AV_BLOCK_SET(avmodule::RelayCfgBlock, value3, &cfg, 0u);
  host.Invoke(SERVICE_AV_RELAY_CFG, &cfg);
  avmodule::RelayConnBlock conn{};
  AV_BLOCK_SET(avmodule::RelayConnBlock, roomId, &conn, room);
  host.Invoke(SERVICE_AV_RELAY_CONN, &conn);
  std::printf("room %u: joining as %u through %s\n", room, uin, relay.c_str());
  std::fflush(stdout);
  if (voiceOn) voice.Start();

  InstallStopSignals();
  Sleeper sleeper;
  // The loop runs ten ticks per second, so the default 30 s gives 300 ticks. The 64-bit product
  // keeps seconds * 10 from wrapping for large values. Each tick pumps events, advances the voice
  // with the clock's milliseconds and sleeps 100 ms. The loop ends early on SIGINT/SIGTERM or once
  // the printer reports refused.
  for (uint64_t tick = 0; tick < uint64_t{seconds} * 10 && !StopRequested(); ++tick) {
    host.Pump();
    if (voiceOn) voice.Tick(Clock::Get().NowMs());
    if (printer.Refused()) break;
    Clock::Get().SleepFor(100, sleeper);
  }
  // The result is read before teardown so the exit code reflects how the session went.
  const bool refused = printer.Refused();
  // Voice stops and the observer is removed before the module unloads, and the summary is printed
  // only after all three.
  if (voiceOn) voice.Stop();
  RelayManger::SetMembershipObserver(nullptr);
  host.Unload();  // the module leaves the room and the relay library says goodbye
  std::printf("room %u: done\n", room);
  if (voiceOn) std::printf("%s\n", voice.Summary().c_str());
  std::fflush(stdout);
  return refused ? 1 : 0;
}
