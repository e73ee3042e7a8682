// Fuzz target: the client back end's handling of datagrams from the relay, before and after
// authentication: header, replay window, opening (no MAC in this build, AV_RELAY_FUZZING),
// and the message parsers with the member list walk the client does. Each record is one
// datagram; source 0xFF records are ignored here.
// Invariants: a parsed message never points outside its body; the replay window never
// accepts a counter twice.
#include "FuzzRecords.h"
#include "RelayProtocol.h"

#include <set>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace relayproto;
  Key rx{};
  ReplayWindow window;
  std::set<uint64_t> accepted;
  uint8_t body[kMaxDatagram];
  relayfuzz::Record r;
  while (relayfuzz::Next(data, size, &r)) {
    if (r.source == 0xFF) continue;
    Header h;
    if (!ParseHeader(r.data, r.length, &h)) continue;
    if (!window.Check(h.counter)) continue;
    size_t bodyLength = 0;
    if (!Open(rx, r.data, r.length, body, &bodyLength)) continue;
    RELAY_FUZZ_CHECK(accepted.insert(h.counter).second);
    window.Accept(h.counter);
    ServerMessage m;
    if (!ParseServerMessage(h.type, body, bodyLength, &m)) continue;
    if (m.payload != nullptr) {
      RELAY_FUZZ_CHECK(m.payload >= body && m.payload + m.payloadLength <= body + bodyLength);
    }
    if (m.type == kRoom) {
      RELAY_FUZZ_CHECK(size_t{m.count} * 4 == m.payloadLength);
      uint64_t sum = 0;
      for (uint16_t i = 0; i < m.count; ++i) sum += GetU32(m.payload + 4 * i);
      (void)sum;
    }
  }
  return 0;
}
