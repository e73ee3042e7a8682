// Signal measurements shared by the audio tests of every area: the RMS of a span and the
// power of one frequency over a span (Goertzel), on one channel as doubles at 48 kHz.
// Header-only, pure functions.
#pragma once

#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace signal_measure {

constexpr double kRateHz = 48000.0;

// RMS of s[from, to); 0 for an empty span.
inline double Rms(const std::vector<double>& s, size_t from, size_t to) {
  double sum = 0.0;
  for (size_t i = from; i < to; ++i) sum += s[i] * s[i];
  return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0.0;
}

// Power of `hz` over s[from, to) (Goertzel).
inline double Goertzel(const std::vector<double>& s, size_t from, size_t to, double hz) {
  const double k = 2.0 * std::cos(2.0 * std::numbers::pi * hz / kRateHz);
  double s1 = 0.0;
  double s2 = 0.0;
  for (size_t i = from; i < to; ++i) {
    const double s0 = s[i] + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - k * s1 * s2;
}

}  // namespace signal_measure
