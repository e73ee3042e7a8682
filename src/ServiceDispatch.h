// The service dispatch behind IModule::Invoke: one table row per service id (its block size,
// its handler and whether its operation has landed), the settings the dispatch keeps itself,
// and the copying of device names into the blocks' name slots.
//
// Contract:
// - Invoke runs on the host's thread; the host does not call it concurrently. It logs one
//   line per call, reads the block's inputs and writes its outputs at their documented
//   offsets (byte-wise, through memcpy), and returns 0 or a row's documented -1. It never
//   throws; the module boundary catches anyway.
// - A row in state kPending decodes its inputs, logs and returns 0 without writing into the
//   block; `waitsFor` names what its operation waits for. kPartial rows run the steps that
//   exist and write no result until every step does.
// - VIEW_FFT_ALL / VIEW_FFT_ME are read by the video threads without a lock (atomics).
// - The name helpers are pure functions; any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Spectrum display switches kept by the dispatch (both start at 1).
extern std::atomic<uint8_t> VIEW_FFT_ALL;
extern std::atomic<uint8_t> VIEW_FFT_ME;

enum class ServiceState { kWorking, kPartial, kPending };

struct ServiceRow {
  uint32_t id;
  uint32_t blockBytes;  // 0: the service has no block and accepts null
  // Called with the service id and the block (non-null unless blockBytes is 0).
  int32_t (*handler)(uint32_t id, uint8_t* block);
  ServiceState state;
  const char* waitsFor;  // kPending / kPartial: the operations still to come
};

namespace ServiceDispatch {

// Assertion lines of the dispatch (source name "AVModule").
constexpr int kLineUnknownService = 1039;
constexpr int kLineNullBlock = 1041;

int32_t Invoke(uint32_t serviceId, void* block);

// Every row, in id order; FindRow gives null for an id outside the range.
std::span<const ServiceRow> Rows();
const ServiceRow* FindRow(uint32_t serviceId);

}  // namespace ServiceDispatch

// ---- Device names --------------------------------------------------------------------
// UTF-8 to UTF-16. Every maximal ill-formed subsequence (bad lead byte, bad or missing
// continuation byte, overlong form, surrogate, value above U+10FFFF) becomes one U+FFFD.
std::u16string Utf8ToUtf16(std::string_view utf8);
// The longest prefix of `name` that fits a name slot: at most 127 units, never ending
// between the two units of a surrogate pair.
std::u16string_view FitName(std::u16string_view name);
// Utf8ToUtf16, then FitName.
std::u16string Utf8ToUtf16Name(std::string_view utf8);
// Writes FitName(name) into a 128-unit (256-byte) slot and fills the rest of the slot with
// zero units, so the slot always ends with a zero unit. `slot` may be unaligned.
void WriteNameSlot(void* slot, std::u16string_view name);
