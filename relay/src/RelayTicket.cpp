// Join tickets and key files. See Channel/RelayTicket.h.
#include <Channel/RelayTicket.h>

#include "RelayProtocol.h"

#include <cstring>

namespace RelayTicket {

// Forwards to relayproto.
const char* JoinResultName(uint8_t result) { return relayproto::JoinResultName(result); }

// The secret is copied into a protocol Key for minting, and that copy is wiped afterwards so it
// does not stay on the stack.
void Mint(const uint8_t secret[kKeyBytes], uint32_t uin, uint32_t roomId,
          uint64_t expiryUnixSeconds, uint8_t out[kTicketBytes]) {
  relayproto::Key key;
  std::memcpy(key.data(), secret, kKeyBytes);
  relayproto::MintTicket(key, uin, roomId, expiryUnixSeconds, out);
  relayproto::Wipe(key.data(), key.size());
}

// On failure key is left untouched and relayproto fills error; on success the intermediate copy is
// wiped after it is copied out.
bool ReadKeyFile(const std::string& path, bool requirePrivate, uint8_t key[kKeyBytes],
                 std::string* error) {
  relayproto::Key k;
  if (!relayproto::ReadKeyFile(path, requirePrivate, &k, error)) return false;
  std::memcpy(key, k.data(), kKeyBytes);
  relayproto::Wipe(k.data(), k.size());
  return true;
}

// Lower-case, two digits per byte, high nibble first: the byte 0xA5 gives "a5".
std::string ToHex(const uint8_t* data, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * length);
  for (size_t i = 0; i < length; ++i) {
    text.push_back(kDigits[data[i] >> 4]);
    text.push_back(kDigits[data[i] & 15]);
  }
  return text;
}

// Trailing newlines, carriage returns and spaces are trimmed, but leading ones are not. The rest
// must be exactly 2 * length hex digits of either case: "0aFf\n" with length 2 gives {0x0a, 0xff}.
// On a bad digit it returns false, and out may already be partly written.
bool FromHex(const std::string& text, uint8_t* out, size_t length) {
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r' || text[end - 1] == ' ')) {
    --end;
  }
  if (end != 2 * length) return false;
  auto value = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < length; ++i) {
    const int hi = value(text[2 * i]);
    const int lo = value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

void Wipe(void* data, size_t length) { relayproto::Wipe(data, length); }

}  // namespace RelayTicket
