// The relay's datagram protocol shared by the client back end ("udp") and the relay server:
// byte helpers, the join ticket, the sealed datagram header, the message bodies, the AEAD
// and the replay window. docs/relay-protocol.md describes the wire format.
//
// Contract:
// - Every function is pure or touches only its arguments; any thread may call them; none
//   blocks, none allocates except where a std::vector is returned or filled.
// - Parsers never read outside [data, data + length) and report bad input as false.
// - All multi-byte integers on the wire are big-endian, read and written through memcpy-free
//   byte shifts (no casts of unaligned pointers).
// - Built with AV_RELAY_FUZZING (fuzz and replay builds only), Seal/Open copy bytes without
//   a MAC and ticket MACs always verify, so fuzz inputs reach the parsers behind them.
// - A Cipher is plain data owned by one session direction; it is not synchronised: one
//   thread at a time uses it (copies may go to other threads).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace relayproto {

constexpr uint8_t kVersion = 1;
constexpr size_t kKeyBytes = 32;
constexpr size_t kTagBytes = 16;
constexpr size_t kHeaderBytes = 16;
constexpr size_t kMaxDatagram = 1472;
// Largest media payload a client may send (SendData length).
constexpr size_t kMaxMediaPayload = 1400;

// ---- message types (byte 0 of every datagram) ----
enum : uint8_t {
  kHello = 0x01,    // client -> server, clear key + sealed join request
  kWelcome = 0x02,  // server -> client, answer to kHello
  kData = 0x10,     // client -> server: media for a room
  kJoin = 0x11,     // client -> server: join another room
  kLeave = 0x12,    // client -> server: leave a room
  kPing = 0x13,     // client -> server: keepalive
  kBye = 0x14,      // client -> server: end of session
  kMedia = 0x20,    // server -> client: forwarded media with the sender's Uin
  kRoom = 0x21,     // server -> client: join result and the members present
  kMember = 0x22,   // server -> client: a member joined, left or timed out
  kPong = 0x23,     // server -> client: keepalive answer
};

// Join results carried by kWelcome and kRoom.
enum JoinResult : uint8_t {
  kJoinOk = 0,
  kJoinBadTicket = 1,     // MAC wrong, or ticket of another user
  kJoinExpired = 2,
  kJoinWrongRoom = 3,
  kJoinReplayed = 4,
  kJoinRoomFull = 5,
  kJoinTooManyRooms = 6,
  kJoinServerFull = 7,
  kJoinNoAnswer = 8,      // client side only: the server never answered
};
const char* JoinResultName(uint8_t result);

// Member events carried by kMember; the same values as the listener close reasons.
enum MemberEvent : uint8_t { kMemberJoined = 0, kMemberLeft = 1, kMemberTimedOut = 3 };

// ---- byte helpers ----
inline void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}
inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t GetU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint64_t GetU64(const uint8_t* p) {
  return (uint64_t{GetU32(p)} << 32) | GetU32(p + 4);
}

// ---- library set-up ----
// Initialises libsodium once; false when it cannot be initialised.
bool CryptoInit();
void RandomBytes(uint8_t* out, size_t length);
void Wipe(void* data, size_t length);

// ---- keys and secret files ----
using Key = std::array<uint8_t, kKeyBytes>;
// Reads a 32-byte secret: the file holds exactly 32 raw bytes or 64 hex digits (an optional
// trailing newline allowed). With requirePrivate, a file readable by group or others is
// refused. On failure `error` names the cause (never the contents).
bool ReadKeyFile(const std::string& path, bool requirePrivate, Key* key, std::string* error);
// Writes 64 hex digits and a newline, creating the file with mode 0600 (or 0644 when
// !secret). Refuses to overwrite.
bool WriteKeyFile(const std::string& path, const Key& key, bool secret, std::string* error);
// The server's key-exchange public key for a secret key.
Key PublicKeyFor(const Key& secretKey);
void NewKeyPair(Key* publicKey, Key* secretKey);

// ---- join ticket: u32 uin, u32 room, u64 expiry (Unix seconds), 16-byte nonce,
//      HMAC-SHA256(ticket secret, the first 32 bytes) ----
constexpr size_t kTicketBytes = 64;
constexpr size_t kTicketSignedBytes = 32;
struct Ticket {
  uint32_t uin = 0;
  uint32_t room = 0;
  uint64_t expiry = 0;
  std::array<uint8_t, 16> nonce{};
  std::array<uint8_t, 32> mac{};
};
void MintTicket(const Key& secret, uint32_t uin, uint32_t room, uint64_t expiry,
                uint8_t out[kTicketBytes]);
void ParseTicket(const uint8_t in[kTicketBytes], Ticket* ticket);
// Constant-time check of the MAC.
bool TicketMacValid(const Key& secret, const uint8_t in[kTicketBytes]);

// ---- AEADs. Both use the 32-byte session keys, a 12-byte nonce and a 16-byte tag. The
//      hello and the welcome are always sealed with ChaCha20-Poly1305-IETF; every later
//      datagram of a session uses the AEAD the welcome names. ----
enum Aead : uint8_t { kAeadChaCha20Poly1305 = 0, kAeadAes256Gcm = 1 };
// Hello byte 2: the AEADs the client offers besides ChaCha20-Poly1305 (always supported).
constexpr uint8_t kOfferAes256Gcm = 0x01;
const char* AeadName(uint8_t aead);
// True when this CPU runs AES-256-GCM in hardware (AES-NI and PCLMUL).
bool AesGcmAvailable();
// The offer bits a peer sends: AES-256-GCM when allowed and available here.
uint8_t LocalAeadOffer(bool allowAesGcm);
// The server's choice for a client's offer bits.
uint8_t ChooseAead(uint8_t offers, bool allowAesGcm);

// One direction of a session: its key, its AEAD and, for AES-256-GCM, the expanded key
// schedule computed once by Set. Wipes itself on destruction.
class Cipher {
 public:
  Cipher() = default;
  Cipher(const Cipher& other) = default;
  Cipher& operator=(const Cipher& other) = default;
  ~Cipher();
  // False (and the cipher left empty, ChaCha20-Poly1305 with a zero key) when the AEAD is
  // unknown or AES-256-GCM is not available here.
  bool Set(uint8_t aead, const Key& key);
  uint8_t aead() const { return aead_; }
  const Key& key() const { return key_; }
  void Clear();
  // The expanded AES-256-GCM key (meaningful when aead() == kAeadAes256Gcm).
  const unsigned char* aesState() const { return aesState_; }

 private:
  uint8_t aead_ = kAeadChaCha20Poly1305;
  Key key_{};
  // libsodium's crypto_aead_aes256gcm_state (512 bytes, 16-byte aligned).
  alignas(16) unsigned char aesState_[512] = {};
};

// ---- sealed datagrams: header {u8 type, u8 version, u16 0, u32 session, u64 counter},
//      then the AEAD ciphertext of the body and its 16-byte tag. The header is the AAD;
//      the 12-byte nonce is 4 zero bytes and the counter. ----
struct Header {
  uint8_t type = 0;
  uint32_t session = 0;
  uint64_t counter = 0;
};
bool ParseHeader(const uint8_t* data, size_t length, Header* header);
void WriteHeader(uint8_t* out, const Header& header);
// Writes header + sealed body into out (capacity kMaxDatagram); returns the datagram
// length, 0 when it would not fit.
size_t Seal(const Key& key, const Header& header, const uint8_t* body, size_t bodyLength,
            uint8_t* out);
// Opens a sealed datagram into body (capacity kMaxDatagram); false on a bad MAC or size.
bool Open(const Key& key, const uint8_t* data, size_t length, uint8_t* body,
          size_t* bodyLength);
// The same with the cipher's AEAD (the Key forms above are ChaCha20-Poly1305).
size_t Seal(const Cipher& cipher, const Header& header, const uint8_t* body, size_t bodyLength,
            uint8_t* out);
bool Open(const Cipher& cipher, const uint8_t* data, size_t length, uint8_t* body,
          size_t* bodyLength);

// ---- the hello: {u8 kHello, u8 version, u8 offers, u8 0, 32-byte client public key}, then the
//      join request {u32 room, ticket} sealed with the client's sending key at counter 0
//      (AAD = the first 36 bytes), then zero padding to kHelloBytes. The padding keeps
//      every answer smaller than the hello. ----
constexpr size_t kHelloClearBytes = 36;
constexpr size_t kJoinRequestBytes = 4 + kTicketBytes;
constexpr size_t kHelloBytes = 160;
size_t BuildHello(const Key& clientPublic, const Key& clientTx, uint8_t offers, uint32_t room,
                  const uint8_t ticket[kTicketBytes], uint8_t* out);
// Checks the layout and copies the client key and its offer bits (unknown bits are kept:
// ChooseAead ignores them); the sealed part starts at kHelloClearBytes.
bool ParseHelloClear(const uint8_t* data, size_t length, Key* clientPublic, uint8_t* offers);
bool OpenHello(const Key& clientTx, const uint8_t* data, size_t length, uint32_t* room,
               uint8_t ticket[kTicketBytes]);

// Session keys: the server side of the key exchange and the client side.
bool ServerSessionKeys(const Key& serverPublic, const Key& serverSecret, const Key& clientPublic,
                       Key* rx, Key* tx);
bool ClientSessionKeys(const Key& clientPublic, const Key& clientSecret, const Key& serverPublic,
                       Key* rx, Key* tx);

// ---- message bodies ----
struct ClientMessage {
  uint8_t type = 0;
  uint32_t room = 0;          // kData, kJoin, kLeave
  uint8_t kind = 0;           // kData: 1 audio, 0 video
  const uint8_t* payload = nullptr;  // kData: points into the parsed body
  size_t payloadLength = 0;
  const uint8_t* ticket = nullptr;   // kJoin: kTicketBytes
};
bool ParseClientMessage(uint8_t type, const uint8_t* body, size_t length, ClientMessage* out);

struct ServerMessage {
  uint8_t type = 0;
  uint32_t room = 0;          // kWelcome, kMedia, kRoom, kMember
  uint32_t uin = 0;           // kMedia: sender; kMember: the member
  uint8_t kind = 0;           // kMedia
  uint8_t code = 0;           // kWelcome/kRoom: JoinResult; kMember: MemberEvent
  uint8_t aead = 0;           // kWelcome: the session's Aead
  const uint8_t* payload = nullptr;  // kMedia payload; kRoom: count u32 Uins
  size_t payloadLength = 0;
  uint16_t count = 0;         // kRoom: number of Uins
};
bool ParseServerMessage(uint8_t type, const uint8_t* body, size_t length, ServerMessage* out);

// ---- replay window: accepts each counter once, and no counter 64 or more below the
//      highest accepted. Check before Open, Accept after it succeeded. ----
class ReplayWindow {
 public:
  bool Check(uint64_t counter) const;
  void Accept(uint64_t counter);

 private:
  bool any_ = false;
  uint64_t highest_ = 0;
  uint64_t bits_ = 0;  // bit i: highest_ - i was accepted
};

}  // namespace relayproto
