// Fuzz target: the relay server core's datagram handling, before and after authentication.
// Built against the core without MAC checks (AV_RELAY_FUZZING), so hellos with any ticket
// open sessions (ids 1, 2, ... in order) and session datagrams reach the message parsers,
// rooms, limits and forwarding. Datagrams come from one of four sources (source & 3).
// Invariants: every datagram sent fits kMaxDatagram; a hello is never answered with more
// bytes than it had; sessions and rooms stay within the limits.
#include "FuzzRecords.h"
#include "RelayServerCore.h"

#include <CommonDll/Clock.h>

namespace {

class CountingOutbox final : public RelayOutbox {
 public:
  uint8_t* Acquire() override { return buffer_; }
  void Commit(const RelayEndpoint&, size_t length) override {
    RELAY_FUZZ_CHECK(length <= relayproto::kMaxDatagram);
    bytes += length;
  }
  size_t bytes = 0;

 private:
  uint8_t buffer_[relayproto::kMaxDatagram];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RelayServerSecrets secrets;
  secrets.secretKey.fill(7);
  secrets.publicKey = relayproto::PublicKeyFor(secrets.secretKey);
  RelayServerLimits limits;
  limits.maxSessions = 3;
  limits.maxUnprovenSessions = 2;
  limits.maxMembersPerRoom = 3;
  limits.maxRoomsPerMember = 2;
  limits.packetsPerSecond = 50;
  limits.maxTicketNonces = 8;
  ManualClock clock(1000);
  RelayServerCore core(secrets, limits, clock, [] { return uint64_t{1000}; });
  CountingOutbox out;
  relayfuzz::Record r;
  while (relayfuzz::Next(data, size, &r)) {
    if (r.source == 0xFF) {
      clock.Advance(int64_t{r.length} * 100);
      core.Tick(out);
      continue;
    }
    const RelayEndpoint from{0x7F000001u, static_cast<uint16_t>(40000 + (r.source & 3))};
    const size_t before = out.bytes;
    core.OnDatagram(from, r.data, r.length, out);
    if (r.length > 0 && r.data[0] == relayproto::kHello) {
      RELAY_FUZZ_CHECK(out.bytes - before <= r.length);
    }
    RELAY_FUZZ_CHECK(core.SessionCount() <= limits.maxSessions);
    for (uint32_t room = 0; room < 4; ++room) {
      RELAY_FUZZ_CHECK(core.Members(room).size() <= limits.maxMembersPerRoom);
    }
  }
  return 0;
}
