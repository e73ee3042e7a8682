// Measurements over 16-bit PCM WAV recordings. See WavAnalysis.h.
#include "WavAnalysis.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

namespace wav {
namespace {

// The floor for every level this file reports: ToDb returns it for zero amplitude and clamps
// anything quieter up to it.
constexpr double kSilentDb = -120.0;
constexpr double kPi = 3.14159265358979323846;

// Builds the value from bytes in little-endian order, so the result does not depend on host byte
// order or on the alignment of p.
uint32_t ReadU32(const uint8_t* p) {
  uint8_t b[4];
  std::memcpy(b, p, 4);
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

uint16_t ReadU16(const uint8_t* p) {
  uint8_t b[2];
  std::memcpy(b, p, 2);
  return static_cast<uint16_t>(b[0] | b[1] << 8);
}

int16_t ReadS16(const uint8_t* p) {
  int16_t v;
  std::memcpy(&v, p, 2);  // WAV samples are little-endian, as is every target of this host
  return v;
}

// Decibels relative to 32768. For example, an amplitude of 3276.8 gives 20 * log10(0.1) = -20 dB,
// and 32768 gives 0 dB.
double ToDb(double amplitude) {
  if (amplitude <= 0.0) return kSilentDb;
  return std::max(kSilentDb, 20.0 * std::log10(amplitude / 32768.0));
}

// Power of frequency hz in s[begin, begin + n) under a Hann window.
double GoertzelPower(const std::vector<int16_t>& s, size_t begin, size_t n, double hz,
                     uint32_t rate) {
  // w is the probe frequency in radians per sample, and coeff drives the Goertzel recurrence. For
  // example, 1000 Hz at 48000 Hz gives w of about 0.131.
  const double w = 2.0 * kPi * hz / rate;
  const double coeff = 2.0 * std::cos(w);
  double s1 = 0.0, s2 = 0.0;
  for (size_t i = 0; i < n; ++i) {
    // The Hann weight is 0 at i = 0, rises to 1 mid-stretch and falls back to 0 at i = n - 1,
    // which tapers the edges of the stretch.
    const double window = 0.5 - 0.5 * std::cos(2.0 * kPi * static_cast<double>(i) / (n - 1));
    const double s0 = window * s[begin + i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // The squared magnitude at hz, taken from the last two recurrence states.
  return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

// Best frequency in [lo, hi] every `step` Hz over s[begin, begin + n).
double Scan(const std::vector<int16_t>& s, size_t begin, size_t n, uint32_t rate, double lo,
            double hi, double step, double* bestPower) {
  double best = 0.0;
  *bestPower = -1.0;
  // The 1e-9 slack lets accumulated rounding still reach hi. With lo 50, hi 4000 and step 10, 396
  // frequencies are tried. The strict > keeps the lower frequency on a tie.
  for (double hz = lo; hz <= hi + 1e-9; hz += step) {
    const double p = GoertzelPower(s, begin, n, hz, rate);
    if (p > *bestPower) {
      *bestPower = p;
      best = hz;
    }
  }
  return best;
}

double Quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0.0;
  // k is floor(q * size), clamped to the last index. For example, 200 values with q = 0.99 give k
  // = 198. nth_element reorders only this by-value copy.
  const size_t k = std::min(values.size() - 1, static_cast<size_t>(q * values.size()));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  return values[k];
}

}  // namespace

bool Parse(const uint8_t* bytes, size_t size, Audio* out, std::string* error) {
  if (size < 12 || std::memcmp(bytes, "RIFF", 4) != 0 || std::memcmp(bytes + 8, "WAVE", 4) != 0) {
    *error = "not a RIFF/WAVE file";
    return false;
  }
  bool haveFormat = false;
  uint16_t format = 0, channels = 0, bits = 0, blockAlign = 0;
  uint32_t rate = 0;
  size_t pos = 12;
  // A chunk header needs 8 bytes. The check at the end of the loop keeps pos <= size, so this
  // subtraction cannot wrap.
  while (size - pos >= 8) {
    const uint8_t* chunk = bytes + pos;
    const size_t body = pos + 8;
    const size_t declared = ReadU32(chunk + 4);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      // Both the declared size and the bytes present must cover the 16-byte PCM format. A later
      // fmt chunk overwrites an earlier one.
      if (declared < 16 || size - body < 16) {
        *error = "short fmt chunk";
        return false;
      }
      format = ReadU16(bytes + body);
      channels = ReadU16(bytes + body + 2);
      rate = ReadU32(bytes + body + 4);
      blockAlign = ReadU16(bytes + body + 12);
      bits = ReadU16(bytes + body + 14);
      haveFormat = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!haveFormat) {
        *error = "data chunk before the fmt chunk";
        return false;
      }
      // blockAlign must equal channels * 2 so that the frame stride below matches 16-bit samples.
      if (format != 1 || bits != 16 || (channels != 1 && channels != 2) || rate == 0 ||
          blockAlign != channels * 2) {
        *error = "not 16-bit PCM with 1 or 2 channels (format " + std::to_string(format) +
                 ", " + std::to_string(bits) + " bits, " + std::to_string(channels) +
                 " channels)";
        return false;
      }
      // An unfinished recording's header may still claim more than the file holds.
      const size_t available = std::min(declared, size - body);
      // A trailing partial frame is dropped. For example, 10 stereo bytes with blockAlign 4 give 2
      // frames.
      const size_t frames = available / blockAlign;
      out->sampleRate = rate;
      out->channels = channels;
      out->mono.resize(frames);
      for (size_t i = 0; i < frames; ++i) {
        const uint8_t* frame = bytes + body + i * blockAlign;
        // Stereo channels are summed as int, so there is no overflow, then divided toward zero:
        // (-3 + 0) / 2 = -1.
        out->mono[i] = channels == 1
                           ? ReadS16(frame)
                           : static_cast<int16_t>((ReadS16(frame) + ReadS16(frame + 2)) / 2);
      }
      return true;
    }
    // A chunk that overruns the image ends the walk, which then reports the missing fmt or data
    // chunk.
    if (declared > size - body) break;
    // A chunk with declared size 5 puts the next header at body + 6.
    pos = body + declared + (declared & 1);  // chunks are padded to even sizes
    if (pos > size) break;  // the pad byte of the last chunk is missing
  }
  *error = haveFormat ? "no data chunk" : "no fmt chunk";
  return false;
}

bool ReadFile(const std::string& path, Audio* out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open " + path;
    return false;
  }
  // The whole file is read into memory before parsing. Parse errors are prefixed with the path.
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  if (!Parse(bytes.data(), bytes.size(), out, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

double RmsDbfs(const std::vector<int16_t>& s, size_t begin, size_t end) {
  end = std::min(end, s.size());
  if (begin >= end) return kSilentDb;
  double sum = 0.0;
  // Squares are summed in double, so long spans of full-scale samples do not overflow.
  for (size_t i = begin; i < end; ++i) sum += static_cast<double>(s[i]) * s[i];
  return ToDb(std::sqrt(sum / static_cast<double>(end - begin)));
}

double PeakDbfs(const std::vector<int16_t>& s, size_t begin, size_t end) {
  end = std::min(end, s.size());
  int peak = 0;
  // abs is taken on int, so -32768 yields 32768 and reads as 0 dB. An empty span leaves peak at 0,
  // which reads as -120.
  for (size_t i = begin; i < end; ++i) peak = std::max(peak, std::abs(int{s[i]}));
  return ToDb(peak);
}

double DominantFrequency(const std::vector<int16_t>& s, uint32_t sampleRate, size_t begin,
                         size_t end, double minHz, double maxHz) {
  end = std::min(end, s.size());
  // The span must hold at least 20 ms, for example 960 frames at 48 kHz.
  if (sampleRate == 0 || begin >= end || end - begin < sampleRate / 50 || minHz > maxHz) {
    return 0.0;
  }
  // At most one second from the middle of the span: 1 Hz resolution.
  const size_t n = std::min<size_t>(end - begin, sampleRate);
  // For a 3 s span at 48 kHz, n = 48000 and start = begin + 48000.
  const size_t start = begin + (end - begin - n) / 2;
  // The coarse pass uses a tenth of that, whose 10 Hz resolution matches its step.
  const size_t coarseN = std::max<size_t>(n / 10, sampleRate / 50);
  const size_t coarseStart = start + (n - coarseN) / 2;
  double power = 0.0;
  const double coarse = Scan(s, coarseStart, coarseN, sampleRate, minHz, maxHz, 10.0, &power);
  // A silent coarse stretch yields no frequency rather than minHz.
  if (power <= 0.0) return 0.0;
  // The refinement covers ±15 Hz around the coarse pick, clipped to the bounds. For example, a
  // coarse pick of 440 gives a 1 Hz scan of 425..455.
  const double lo = std::max(minHz, coarse - 15.0);
  const double hi = std::min(maxHz, coarse + 15.0);
  return Scan(s, start, n, sampleRate, lo, hi, 1.0, &power);
}

GapReport FindGaps(const std::vector<int16_t>& s, uint32_t sampleRate, bool expectMarks,
                   const GapOptions& o) {
  GapReport report;
  // At 48 kHz with blockMs 1, a block is 48 frames. The max keeps block nonzero at very low rates.
  const size_t block = std::max<size_t>(1, size_t{sampleRate} * o.blockMs / 1000);
  const size_t blocks = s.size() / block;
  // A signal shorter than one block yields a report with toneFound false.
  if (sampleRate == 0 || blocks == 0) return report;

  // The level trace: windowed RMS from prefix sums of squares.
  const double hz = DominantFrequency(s, sampleRate, 0, s.size());
  size_t window = block;
  // A 100 Hz tone at 48 kHz asks for 720 frames. The next line caps the window at max(block, 5
  // ms), which is 240 frames at 48 kHz.
  if (hz > 0.0) window = std::max(window, static_cast<size_t>(1.5 * sampleRate / hz));
  window = std::min(window, std::max(block, size_t{sampleRate} / 200));
  // Prefix sums make each window's energy a difference of two entries, not a loop.
  std::vector<double> prefix(s.size() + 1, 0.0);
  for (size_t i = 0; i < s.size(); ++i) {
    prefix[i + 1] = prefix[i] + static_cast<double>(s[i]) * s[i];
  }
  std::vector<double> level(blocks);
  for (size_t b = 0; b < blocks; ++b) {
    const size_t centre = b * block + block / 2;
    // Windows near the start are shifted right. hi clamps at the end, so the last windows may be
    // shorter.
    const size_t lo = centre >= window / 2 ? centre - window / 2 : 0;
    const size_t hi = std::min(s.size(), lo + window);
    level[b] = std::sqrt((prefix[hi] - prefix[lo]) / static_cast<double>(hi - lo));
  }

  // The tone's span: from the first to the last block near the loud end of the trace.
  const double loud = Quantile(level, 0.99);
  // The 99th percentile ignores a few isolated spikes. A trace whose percentile is quieter than
  // minToneDbfs is reported as having no tone.
  if (ToDb(loud) < o.minToneDbfs) return report;
  // Both scans stop, because the block holding the quantile value itself passes whenever
  // quietFraction <= 1.
  size_t first = 0, last = blocks - 1;
  while (level[first] < loud * o.quietFraction) ++first;
  while (level[last] < loud * o.quietFraction) --last;
  const double reference =
      Quantile(std::vector<double>(level.begin() + static_cast<std::ptrdiff_t>(first),
                                   level.begin() + static_cast<std::ptrdiff_t>(last) + 1),
               0.9);
  report.toneFound = true;
  report.toneBegin = first * block;
  report.toneEnd = (last + 1) * block;
  report.toneRmsDbfs = ToDb(reference);

  // Quiet runs strictly inside the span (it starts and ends loud).
  struct Run {
    size_t begin, length;  // in blocks
  };
  std::vector<Run> runs;
  // Quiet is measured against the 90th-percentile reference inside the span, not against the
  // 99th-percentile value used to find the span.
  const double quiet = reference * o.quietFraction;
  for (size_t b = first; b <= last; ++b) {
    if (level[b] >= quiet) continue;
    size_t e = b;
    while (e <= last && level[e] < quiet) ++e;
    // Runs shorter than markMinMs are dropped, so they count as neither marks nor gaps. Setting b
    // = e makes the loop's ++b skip block e, which is loud or past last.
    if ((e - b) * o.blockMs >= o.markMinMs) runs.push_back({b, e - b});
    b = e;
  }

  const auto ms = [&](size_t blocksCount) { return blocksCount * o.blockMs; };
  std::vector<size_t> candidates;  // indexes into runs
  if (expectMarks) {
    for (size_t i = 0; i < runs.size(); ++i) {
      if (ms(runs[i].length) <= o.markMaxMs) candidates.push_back(i);
    }
  }
  // Each level value stands for the middle of its block, so the middle of a run of quiet
  // blocks is begin + length / 2 blocks.
  const auto centreMs = [&](const Run& r) { return ms(r.begin) + ms(r.length) / 2.0; };
  std::vector<bool> isMark(runs.size(), false);
  for (size_t i : candidates) {
    // A lone candidate is a mark by itself.
    bool periodic = candidates.size() == 1;
    for (size_t j : candidates) {
      if (j == i) continue;
      const double d = std::fabs(centreMs(runs[i]) - centreMs(runs[j]));
      const double r = std::fmod(d, o.markPeriodMs);
      // Two centres are periodic when they are at least one period apart, within tolerance, and
      // near a whole multiple of it. For example, centres at 1003 and 2010 ms give d = 1007 and r
      // = 7, which is a mark. d = 500 is not.
      if (d + o.markToleranceMs >= o.markPeriodMs &&
          std::min(r, o.markPeriodMs - r) <= o.markToleranceMs) {
        periodic = true;
        break;
      }
    }
    isMark[i] = periodic;
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    if (isMark[i]) {
      // A centre at 1005 ms with markNominalMs 10 gives an onset at 1000 ms, which is frame 48000
      // at 48 kHz after rounding.
      const double onsetMs = centreMs(runs[i]) - o.markNominalMs / 2.0;
      report.markOnsets.push_back(
          static_cast<size_t>(std::max(0.0, onsetMs) * sampleRate / 1000.0 + 0.5));
      continue;
    }
    ++report.gapCount;
    // The strict > keeps the earlier run when two gaps are equally long.
    if (runs[i].length * block > report.longestGapFrames) {
      report.longestGapFrames = runs[i].length * block;
      report.longestGapStart = runs[i].begin * block;
    }
  }
  return report;
}

}  // namespace wav
