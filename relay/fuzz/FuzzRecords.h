// Input framing shared by the relay fuzz targets: a sequence of records
// {u8 source, u16 length (big-endian), length bytes}. Source 0xFF is not a datagram: it moves
// the clock forward by length × 100 ms. A record cut short ends the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace relayfuzz {

struct Record {
  uint8_t source;
  uint16_t length;
  const uint8_t* data;
};

inline bool Next(const uint8_t*& data, size_t& size, Record* r) {
  if (size < 3) return false;
  r->source = data[0];
  r->length = static_cast<uint16_t>((data[1] << 8) | data[2]);
  if (r->source != 0xFF && size - 3 < r->length) return false;
  r->data = data + 3;
  const size_t used = 3 + (r->source == 0xFF ? 0 : r->length);
  data += used;
  size -= used;
  return true;
}

// An invariant the target checks; a broken one aborts so the fuzzer and replays report it.
#define RELAY_FUZZ_CHECK(cond)                                                   \
  do {                                                                          \
    if (!(cond)) {                                                              \
      std::fprintf(stderr, "relay fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, \
                   __LINE__);                                                   \
      std::abort();                                                             \
    }                                                                           \
  } while (0)

}  // namespace relayfuzz
