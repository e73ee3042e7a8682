// Device ids and names.
//
// Contract: pure functions, any thread, no blocking.
// - DeviceIdFromName: the first 16 bytes of the SHA-256 of the device's back-end name
//   (for a sound server, its own name of the device; for virtual devices "virtual:" and a
//   fixed tag), so the same device keeps its id across runs.
// - SanitizeUtf8: returns the text with every invalid UTF-8 sequence (bad lead or
//   continuation byte, overlong form, surrogate, value above U+10FFFF, cut sequence)
//   replaced by U+FFFD, so names handed on are always valid UTF-8.
#pragma once

#include "audio/AudioDevice.h"

#include <string>
#include <string_view>

namespace platform::audio {

DeviceId DeviceIdFromName(std::string_view name);
std::string SanitizeUtf8(std::string_view text);
// Lower-case hex of the id, for log lines.
std::string DeviceIdHex(const DeviceId& id);

}  // namespace platform::audio
