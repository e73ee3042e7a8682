// Join tickets and key files of the UDP relay, for hosts and their back ends.
//
// A ticket grants one user one join of one room until it expires: u32 Uin, u32 room,
// u64 expiry (Unix seconds), 16 random bytes, HMAC-SHA256 of those 32 bytes with the relay's
// ticket secret (64 bytes in all). The relay accepts each ticket once.
//
// Contract: plain functions, any thread, no blocking beyond reading a small file. Secrets
// are never logged; error texts name files and causes, never contents.
#pragma once

#include <Channel/Export.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace RelayTicket {

constexpr size_t kTicketBytes = 64;
constexpr size_t kKeyBytes = 32;

// Join results, as reported to IRelayMembershipObserver::OnRoomJoined.
enum : uint8_t {
  kJoinOk = 0,
  kJoinBadTicket = 1,
  kJoinExpired = 2,
  kJoinWrongRoom = 3,
  kJoinReplayed = 4,
  kJoinRoomFull = 5,
  kJoinTooManyRooms = 6,
  kJoinServerFull = 7,
  kJoinNoAnswer = 8,
};
CHANNEL_API const char* JoinResultName(uint8_t result);

// Mints a ticket with the ticket secret (32 bytes).
CHANNEL_API void Mint(const uint8_t secret[kKeyBytes], uint32_t uin, uint32_t roomId,
                      uint64_t expiryUnixSeconds, uint8_t out[kTicketBytes]);

// Reads a 32-byte key file (32 raw bytes, or 64 hex digits and an optional newline). With
// requirePrivate a file that group or others may read is refused.
CHANNEL_API bool ReadKeyFile(const std::string& path, bool requirePrivate,
                             uint8_t key[kKeyBytes], std::string* error);

// Hex text of bytes and back (tickets travel as 128 hex digits in files).
CHANNEL_API std::string ToHex(const uint8_t* data, size_t length);
CHANNEL_API bool FromHex(const std::string& text, uint8_t* out, size_t length);

// Overwrites memory that held a secret.
CHANNEL_API void Wipe(void* data, size_t length);

}  // namespace RelayTicket
