// The relay's datagram protocol. See RelayProtocol.h and docs/relay-protocol.md.
#include "RelayProtocol.h"

#include <sodium.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace relayproto {

namespace {

// Builds the 12-byte AEAD nonce as 4 zero bytes followed by the big-endian counter. For example,
// counter 1 gives eleven zero bytes and then 01. Seal and Open take the counter from the header,
// so the nonce itself never goes on the wire.
void Nonce(uint64_t counter, uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES]) {
  static_assert(crypto_aead_chacha20poly1305_IETF_NPUBBYTES == 12);
  std::memset(nonce, 0, 4);
  PutU64(nonce + 4, counter);
}

// Returns the value of one hex digit in either case, or -1 for any other character so the caller
// can reject the whole key.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Maps the JoinResult values to log text; any other byte, including future codes, gives "unknown".
const char* JoinResultName(uint8_t result) {
  switch (result) {
    case kJoinOk: return "joined";
    case kJoinBadTicket: return "bad ticket";
    case kJoinExpired: return "expired ticket";
    case kJoinWrongRoom: return "ticket for another room";
    case kJoinReplayed: return "ticket already used";
    case kJoinRoomFull: return "room full";
    case kJoinTooManyRooms: return "too many rooms";
    case kJoinServerFull: return "server full";
    case kJoinNoAnswer: return "no answer from the relay";
    default: return "unknown";
  }
}

// sodium_init returns 0 on first success and 1 when libsodium is already initialised, so ">= 0"
// treats both as success. The function-local static runs sodium_init once, even with concurrent
// first callers.
bool CryptoInit() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// Initialises libsodium first so callers need not call CryptoInit before asking for random bytes.
void RandomBytes(uint8_t* out, size_t length) {
  CryptoInit();
  randombytes_buf(out, length);
}

void Wipe(void* data, size_t length) { sodium_memzero(data, length); }

// Accepts two layouts: exactly 64 hex digits with any trailing CR/LF, or exactly 32 raw bytes. Hex
// is tried first. The file descriptor is closed on every path.
bool ReadKeyFile(const std::string& path, bool requirePrivate, Key* key, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + path;
    return false;
  }
  struct stat st {};
  // Refusing anything but a regular file keeps a device or FIFO from being read as key material.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    *error = path + " is not a regular file";
    return false;
  }
  // Mode bits 077 cover every group and other permission, so even a group-readable 0640 file is
  // refused.
  if (requirePrivate && (st.st_mode & 077) != 0) {
    ::close(fd);
    *error = path + " is readable by group or others (chmod 600 it)";
    return false;
  }
  // The buffer is larger than either accepted layout. A longer file fills it, so its length
  // matches neither the 64 nor the 32 check below.
  uint8_t buffer[132];
  size_t have = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer + have, sizeof buffer - have);
    // A read returning 0 (end of file) or an error ends the loop. A short read only continues it.
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    if (have == sizeof buffer) break;
  }
  ::close(fd);
  bool ok = false;
  size_t text = have;
  while (text > 0 && (buffer[text - 1] == '\n' || buffer[text - 1] == '\r')) --text;
  if (text == 2 * kKeyBytes) {
    ok = true;
    for (size_t i = 0; i < kKeyBytes && ok; ++i) {
      const int hi = HexValue(static_cast<char>(buffer[2 * i]));
      const int lo = HexValue(static_cast<char>(buffer[2 * i + 1]));
      if (hi < 0 || lo < 0) ok = false;
      else (*key)[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
  }
  // This raw fallback uses the untrimmed length, so 32 raw bytes whose last byte is 0x0A are still
  // accepted whole.
  if (!ok && have == kKeyBytes) {
    std::memcpy(key->data(), buffer, kKeyBytes);
    ok = true;
  }
  // Wipes the whole buffer, not only the bytes read, before it leaves the stack.
  Wipe(buffer, sizeof buffer);
  if (!ok) *error = path + " does not hold a 32-byte key (32 raw bytes or 64 hex digits)";
  return ok;
}

// O_EXCL makes creation fail when the path already exists, so an existing key is never
// overwritten. The mode applies only to the new file and is still reduced by the umask.
bool WriteKeyFile(const std::string& path, const Key& key, bool secret, std::string* error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                        secret ? 0600 : 0644);
  if (fd < 0) {
    *error = "cannot create " + path + " (it must not exist yet)";
    return false;
  }
  static const char kDigits[] = "0123456789abcdef";
  // Holds 65 bytes, 64 lowercase hex digits and a newline, with no NUL terminator, because write
  // uses the exact size.
  char text[2 * kKeyBytes + 1];
  for (size_t i = 0; i < kKeyBytes; ++i) {
    text[2 * i] = kDigits[key[i] >> 4];
    text[2 * i + 1] = kDigits[key[i] & 15];
  }
  text[2 * kKeyBytes] = '\n';
  // A short write counts as failure, just like an error.
  const bool ok = ::write(fd, text, sizeof text) == static_cast<ssize_t>(sizeof text);
  Wipe(text, sizeof text);
  ::close(fd);
  if (!ok) *error = "cannot write " + path;
  return ok;
}

// X25519 base-point multiplication gives the public half that matches a secret produced by
// NewKeyPair.
Key PublicKeyFor(const Key& secretKey) {
  CryptoInit();
  Key pk{};
  crypto_scalarmult_base(pk.data(), secretKey.data());
  return pk;
}

void NewKeyPair(Key* publicKey, Key* secretKey) {
  CryptoInit();
  crypto_kx_keypair(publicKey->data(), secretKey->data());
}

// Ticket layout: uin, room and expiry in the first 16 bytes, 16 random bytes at 16..31 so two
// tickets with equal fields still differ, then a 32-byte HMAC at 32..63 over bytes 0..31.
void MintTicket(const Key& secret, uint32_t uin, uint32_t room, uint64_t expiry,
                uint8_t out[kTicketBytes]) {
  CryptoInit();
  PutU32(out, uin);
  PutU32(out + 4, room);
  PutU64(out + 8, expiry);
  randombytes_buf(out + 16, 16);
  crypto_auth_hmacsha256(out + kTicketSignedBytes, out, kTicketSignedBytes, secret.data());
}

// Copies the fields only and checks nothing. Callers run TicketMacValid first.
void ParseTicket(const uint8_t in[kTicketBytes], Ticket* ticket) {
  ticket->uin = GetU32(in);
  ticket->room = GetU32(in + 4);
  ticket->expiry = GetU64(in + 8);
  std::memcpy(ticket->nonce.data(), in + 16, 16);
  std::memcpy(ticket->mac.data(), in + 32, 32);
}

// Recomputes the HMAC over the first 32 bytes and compares it with crypto_verify_32, whose run
// time does not depend on where the bytes differ. With AV_RELAY_FUZZING every ticket passes.
bool TicketMacValid(const Key& secret, const uint8_t in[kTicketBytes]) {
#ifdef AV_RELAY_FUZZING
  (void)secret;
  (void)in;
  return true;
#else
  uint8_t expected[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256(expected, in, kTicketSignedBytes, secret.data());
  const bool ok = crypto_verify_32(expected, in + kTicketSignedBytes) == 0;
  Wipe(expected, sizeof expected);
  return ok;
#endif
}

const char* AeadName(uint8_t aead) {
  switch (aead) {
    case kAeadChaCha20Poly1305: return "ChaCha20-Poly1305";
    case kAeadAes256Gcm: return "AES-256-GCM";
    default: return "unknown";
  }
}

// libsodium requires sodium_init before crypto_aead_aes256gcm_is_available, which is why
// CryptoInit comes first. The result is cached after the first call.
bool AesGcmAvailable() {
  static const bool available = CryptoInit() && crypto_aead_aes256gcm_is_available() != 0;
  return available;
}

// Returns kOfferAes256Gcm only when both the local setting and the CPU allow it. Otherwise it
// returns 0, which still means ChaCha20-Poly1305.
uint8_t LocalAeadOffer(bool allowAesGcm) {
  return allowAesGcm && AesGcmAvailable() ? kOfferAes256Gcm : 0;
}

// AES-256-GCM is chosen only when the client offered it and this side allows and supports it.
// Every other case, including unknown offer bits, falls back to ChaCha20-Poly1305.
uint8_t ChooseAead(uint8_t offers, bool allowAesGcm) {
  if ((offers & kOfferAes256Gcm) != 0 && allowAesGcm && AesGcmAvailable()) return kAeadAes256Gcm;
  return kAeadChaCha20Poly1305;
}

// These checks guarantee that Cipher's 512-byte, 16-byte-aligned aesState_ buffer can hold
// libsodium's AES-GCM state, which Set and the Seal/Open overloads reinterpret in place.
static_assert(sizeof(crypto_aead_aes256gcm_state) <= 512);
static_assert(alignof(crypto_aead_aes256gcm_state) <= 16);

Cipher::~Cipher() { Clear(); }

// Resets to ChaCha20-Poly1305 and zeroes both the key and the expanded AES schedule. The
// destructor and DropSession rely on this to remove key material.
void Cipher::Clear() {
  aead_ = kAeadChaCha20Poly1305;
  Wipe(key_.data(), key_.size());
  Wipe(aesState_, sizeof aesState_);
}

// Clearing first means that every failed call leaves an empty cipher, never a half-set one. For
// AES-256-GCM the key schedule is expanded once here, so each later Seal/Open skips that work.
bool Cipher::Set(uint8_t aead, const Key& key) {
  Clear();
  if (aead == kAeadChaCha20Poly1305) {
    key_ = key;
    return true;
  }
  if (aead != kAeadAes256Gcm || !AesGcmAvailable()) return false;
  if (crypto_aead_aes256gcm_beforenm(
          reinterpret_cast<crypto_aead_aes256gcm_state*>(aesState_), key.data()) != 0) {
    Clear();
    return false;
  }
  aead_ = aead;
  key_ = key;
  return true;
}

// The minimum length is 32 bytes (a 16-byte header and a 16-byte tag, empty body). Any length
// above 1472 is refused. Bytes 2 and 3 must be zero, and any other version is rejected.
bool ParseHeader(const uint8_t* data, size_t length, Header* header) {
  if (data == nullptr || length < kHeaderBytes + kTagBytes || length > kMaxDatagram) return false;
  if (data[1] != kVersion || data[2] != 0 || data[3] != 0) return false;
  header->type = data[0];
  header->session = GetU32(data + 4);
  header->counter = GetU64(data + 8);
  return true;
}

void WriteHeader(uint8_t* out, const Header& header) {
  out[0] = header.type;
  out[1] = kVersion;
  out[2] = 0;
  out[3] = 0;
  PutU32(out + 4, header.session);
  PutU64(out + 8, header.counter);
}

// The largest body that fits is 1472 - 16 - 16 = 1440 bytes; a longer one returns 0 and writes
// nothing. The already written header is passed as AAD, so the type, session and counter cannot be
// changed without breaking the tag.
size_t Seal(const Key& key, const Header& header, const uint8_t* body, size_t bodyLength,
            uint8_t* out) {
  if (kHeaderBytes + bodyLength + kTagBytes > kMaxDatagram) return 0;
  WriteHeader(out, header);
#ifdef AV_RELAY_FUZZING
  (void)key;
  // memmove rather than memcpy because body may point into out.
  if (bodyLength != 0) std::memmove(out + kHeaderBytes, body, bodyLength);
  std::memset(out + kHeaderBytes + bodyLength, 0, kTagBytes);
#else
  uint8_t nonce[12];
  Nonce(header.counter, nonce);
  unsigned long long written = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out + kHeaderBytes, &written, body, bodyLength, out,
                                            kHeaderBytes, nullptr, nonce, key.data());
#endif
  return kHeaderBytes + bodyLength + kTagBytes;
}

// The body length is taken from the datagram length, not from libsodium's output. For example, 100
// bytes give 100 - 16 - 16 = 68 bytes of body. The nonce counter is read straight from header
// bytes 8..15.
bool Open(const Key& key, const uint8_t* data, size_t length, uint8_t* body,
          size_t* bodyLength) {
  if (length < kHeaderBytes + kTagBytes || length > kMaxDatagram) return false;
  const size_t plain = length - kHeaderBytes - kTagBytes;
#ifdef AV_RELAY_FUZZING
  (void)key;
  if (plain != 0) std::memmove(body, data + kHeaderBytes, plain);
#else
  uint8_t nonce[12];
  Nonce(GetU64(data + 8), nonce);
  unsigned long long opened = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(body, &opened, nullptr, data + kHeaderBytes,
                                                length - kHeaderBytes, data, kHeaderBytes, nonce,
                                                key.data()) != 0) {
    return false;
  }
#endif
  *bodyLength = plain;
  return true;
}

// Only AES-256-GCM sessions use the precomputed state. ChaCha20-Poly1305 sessions, and every
// session in AV_RELAY_FUZZING builds, go through the Key overload.
size_t Seal(const Cipher& cipher, const Header& header, const uint8_t* body, size_t bodyLength,
            uint8_t* out) {
#ifndef AV_RELAY_FUZZING
  if (cipher.aead() == kAeadAes256Gcm) {
    if (kHeaderBytes + bodyLength + kTagBytes > kMaxDatagram) return 0;
    WriteHeader(out, header);
    uint8_t nonce[12];
    Nonce(header.counter, nonce);
    unsigned long long written = 0;
    crypto_aead_aes256gcm_encrypt_afternm(
        out + kHeaderBytes, &written, body, bodyLength, out, kHeaderBytes, nullptr, nonce,
        reinterpret_cast<const crypto_aead_aes256gcm_state*>(cipher.aesState()));
    return kHeaderBytes + bodyLength + kTagBytes;
  }
#endif
  return Seal(cipher.key(), header, body, bodyLength, out);
}

// The AES branch repeats the length bounds of the Key overload because it never reaches them.
bool Open(const Cipher& cipher, const uint8_t* data, size_t length, uint8_t* body,
          size_t* bodyLength) {
#ifndef AV_RELAY_FUZZING
  if (cipher.aead() == kAeadAes256Gcm) {
    if (length < kHeaderBytes + kTagBytes || length > kMaxDatagram) return false;
    uint8_t nonce[12];
    Nonce(GetU64(data + 8), nonce);
    unsigned long long opened = 0;
    if (crypto_aead_aes256gcm_decrypt_afternm(
            body, &opened, nullptr, data + kHeaderBytes, length - kHeaderBytes, data,
            kHeaderBytes, nonce,
            reinterpret_cast<const crypto_aead_aes256gcm_state*>(cipher.aesState())) != 0) {
      return false;
    }
    *bodyLength = length - kHeaderBytes - kTagBytes;
    return true;
  }
#endif
  return Open(cipher.key(), data, length, body, bodyLength);
}

// The hello is 160 bytes: 36 clear bytes, a 68-byte join request, and a 16-byte tag, which is 120
// bytes, followed by 40 zero bytes from the memset. Counter 0 is used only here; the server opens
// it with its rx key, which the key exchange makes equal to the client's tx key.
size_t BuildHello(const Key& clientPublic, const Key& clientTx, uint8_t offers, uint32_t room,
                  const uint8_t ticket[kTicketBytes], uint8_t* out) {
  std::memset(out, 0, kHelloBytes);
  out[0] = kHello;
  out[1] = kVersion;
  out[2] = offers;
  std::memcpy(out + 4, clientPublic.data(), kKeyBytes);
  uint8_t request[kJoinRequestBytes];
  PutU32(request, room);
  std::memcpy(request + 4, ticket, kTicketBytes);
  uint8_t nonce[12];
  Nonce(0, nonce);
  uint8_t* sealed = out + kHelloClearBytes;
#ifdef AV_RELAY_FUZZING
  (void)clientTx;
  std::memcpy(sealed, request, sizeof request);
#else
  unsigned long long written = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(sealed, &written, request, sizeof request, out,
                                            kHelloClearBytes, nullptr, nonce, clientTx.data());
#endif
  // The request holds the ticket in the clear, so it is wiped once sealed.
  Wipe(request, sizeof request);
  return kHelloBytes;
}

// Byte 2 is not validated, so any offer bits pass. Byte 3 must be zero.
bool ParseHelloClear(const uint8_t* data, size_t length, Key* clientPublic, uint8_t* offers) {
  if (data == nullptr || length != kHelloBytes) return false;
  if (data[0] != kHello || data[1] != kVersion || data[3] != 0) return false;
  std::memcpy(clientPublic->data(), data + 4, kKeyBytes);
  *offers = data[2];
  return true;
}

// Only the 84 bytes after the clear part are decrypted. The zero padding after them is neither
// read nor checked.
bool OpenHello(const Key& clientTx, const uint8_t* data, size_t length, uint32_t* room,
               uint8_t ticket[kTicketBytes]) {
  if (length != kHelloBytes) return false;
  uint8_t request[kJoinRequestBytes];
#ifdef AV_RELAY_FUZZING
  (void)clientTx;
  std::memcpy(request, data + kHelloClearBytes, sizeof request);
#else
  uint8_t nonce[12];
  Nonce(0, nonce);
  unsigned long long opened = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(request, &opened, nullptr, data + kHelloClearBytes,
                                                kJoinRequestBytes + kTagBytes, data,
                                                kHelloClearBytes, nonce, clientTx.data()) != 0) {
    return false;
  }
#endif
  *room = GetU32(request);
  std::memcpy(ticket, request + 4, kTicketBytes);
  Wipe(request, sizeof request);
  return true;
}

// Each side's rx matches the other side's tx. A nonzero libsodium result means the peer's public
// key was refused, and it is reported as false.
bool ServerSessionKeys(const Key& serverPublic, const Key& serverSecret, const Key& clientPublic,
                       Key* rx, Key* tx) {
  CryptoInit();
  return crypto_kx_server_session_keys(rx->data(), tx->data(), serverPublic.data(),
                                       serverSecret.data(), clientPublic.data()) == 0;
}

bool ClientSessionKeys(const Key& clientPublic, const Key& clientSecret, const Key& serverPublic,
                       Key* rx, Key* tx) {
  CryptoInit();
  return crypto_kx_client_session_keys(rx->data(), tx->data(), clientPublic.data(),
                                       clientSecret.data(), serverPublic.data()) == 0;
}

// The output is reset first, so fields that a message type does not carry stay zero or null.
// Payload and ticket point into body, so they stay valid only while body does.
bool ParseClientMessage(uint8_t type, const uint8_t* body, size_t length, ClientMessage* out) {
  *out = ClientMessage{};
  out->type = type;
  switch (type) {
    case kData:
      // kData is room(4) + kind(1) + payload, giving 5..1405 bytes. Length 5 is allowed and
      // carries an empty payload. Kinds above 1 are rejected.
      if (length < 5 || length - 5 > kMaxMediaPayload) return false;
      out->room = GetU32(body);
      out->kind = body[4];
      if (out->kind > 1) return false;
      out->payload = body + 5;
      out->payloadLength = length - 5;
      return true;
    case kJoin:
      // kJoin must be exactly room(4) + ticket(64) = 68 bytes.
      if (length != kJoinRequestBytes) return false;
      out->room = GetU32(body);
      out->ticket = body + 4;
      return true;
    case kLeave:
      if (length != 4) return false;
      out->room = GetU32(body);
      return true;
    case kPing:
    case kBye:
      return length == 0;
    default:
      return false;
  }
}

// Like ParseClientMessage, this resets the output, and its pointers point into body.
bool ParseServerMessage(uint8_t type, const uint8_t* body, size_t length, ServerMessage* out) {
  *out = ServerMessage{};
  out->type = type;
  switch (type) {
    case kWelcome:
      if (length != 6) return false;
      out->room = GetU32(body);
      out->code = body[4];
      out->aead = body[5];
      // A welcome naming an AEAD this build does not know is treated as malformed.
      return out->aead == kAeadChaCha20Poly1305 || out->aead == kAeadAes256Gcm;
    case kMedia:
      if (length < 9) return false;
      out->room = GetU32(body);
      out->uin = GetU32(body + 4);
      out->kind = body[8];
      if (out->kind > 1) return false;
      out->payload = body + 9;
      out->payloadLength = length - 9;
      return true;
    case kRoom: {
      if (length < 7) return false;
      out->room = GetU32(body);
      out->code = body[4];
      out->count = GetU16(body + 5);
      // The length must match the count exactly. For example, count 2 needs 7 + 8 = 15 bytes.
      // size_t keeps 7 + 65535 × 4 from overflowing.
      if (length != 7 + size_t{out->count} * 4) return false;
      out->payload = body + 7;
      out->payloadLength = length - 7;
      return true;
    }
    case kMember:
      if (length != 9) return false;
      out->room = GetU32(body);
      out->uin = GetU32(body + 4);
      out->code = body[8];
      return out->code == kMemberJoined || out->code == kMemberLeft ||
             out->code == kMemberTimedOut;
    case kPong:
      return length == 0;
    default:
      return false;
  }
}

// Anything above the highest accepted counter is new. Below it, only offsets 0..63 are tracked.
// With highest_ 100, counter 40 (offset 60) is judged by bit 60, while counter 36 (offset 64) is
// refused.
bool ReplayWindow::Check(uint64_t counter) const {
  if (!any_ || counter > highest_) return true;
  const uint64_t back = highest_ - counter;
  if (back >= 64) return false;
  return ((bits_ >> back) & 1u) == 0;
}

// The first counter starts the window with only bit 0 set. A higher counter slides the bits left
// by the gap. For example, going from 100 to 103 moves the bit for 100 to bit 3.
void ReplayWindow::Accept(uint64_t counter) {
  if (!any_) {
    any_ = true;
    highest_ = counter;
    bits_ = 1;
    return;
  }
  if (counter > highest_) {
    const uint64_t shift = counter - highest_;
    // Shifting a 64-bit value by 64 or more is undefined, so a jump of 64 or more clears the
    // window explicitly.
    bits_ = shift >= 64 ? 0 : bits_ << shift;
    bits_ |= 1;
    highest_ = counter;
    return;
  }
  const uint64_t back = highest_ - counter;
  // A counter inside the window only sets its bit. Counters 64 or more below are ignored, matching
  // Check's refusal.
  if (back < 64) bits_ |= uint64_t{1} << back;
}

}  // namespace relayproto
