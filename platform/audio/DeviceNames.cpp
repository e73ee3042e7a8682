/*
 * Derives stable device ids by hashing back-end names, repairs text into valid UTF-8 byte by byte,
 * and prints ids as hex; the functions share no state except libsodium's one-time initialisation.
 */
#include "audio/DeviceNames.h"

#include <sodium.h>

#include <cstring>

namespace platform::audio {

DeviceId DeviceIdFromName(std::string_view name) {
  // Idempotent and thread-safe; it only picks the fastest implementation.
  static const bool initialised = sodium_init() >= 0;
  (void)initialised;
  unsigned char digest[crypto_hash_sha256_BYTES];
  // The id is the digest's leading bytes, as many as DeviceId holds, so equal names always give
  // equal ids.
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(name.data()), name.size());
  DeviceId id{};
  std::memcpy(id.data(), digest, id.size());
  return id;
}

std::string SanitizeUtf8(std::string_view text) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<uint8_t>(text[i]);
    size_t length = 0;
    uint32_t value = 0;
    uint32_t minimum = 0;
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, value = lead & 0x07, minimum = 0x10000;
    }
    // taken counts the lead byte and the continuation bytes accepted so far, and sets how far to
    // skip when the sequence is rejected.
    size_t taken = 1;
    bool valid = length != 0;
    while (valid && taken < length) {
      if (i + taken >= text.size()) {
        valid = false;
        break;
      }
      const auto next = static_cast<uint8_t>(text[i + taken]);
      if ((next & 0xC0) != 0x80) {
        valid = false;
        break;
      }
      value = (value << 6) | (next & 0x3F);
      ++taken;
    }
    // Rejects overlong forms, surrogates and values past the Unicode range: C0 80 decodes to 0,
    // below the two-byte minimum 0x80, so both bytes become one replacement, while C3 A9 decodes
    // to 0xE9 and is kept.
    if (valid && (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))) {
      valid = false;
    }
    if (valid) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      // The bad lead byte and the continuation bytes read so far become one replacement.
      out.append(kReplacement);
      i += taken;
    }
  }
  return out;
}

std::string DeviceIdHex(const DeviceId& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t byte : id) {
    // Each byte gives two digits, high nibble first: 0xA7 becomes "a7".
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0F]);
  }
  return out;
}

}  // namespace platform::audio
