// Measurements over 16-bit PCM WAV recordings, used by `avchat analyze` and `avchat demo`.
//
// Pure functions on the caller's thread: no shared state, no clock, no locks; they allocate
// and may take a few hundred milliseconds on minutes of audio. Reading a file is the only
// I/O. The host links none of the module's internals, so the RIFF reader lives here.
//
// Signals are analysed as one channel: stereo frames are averaged (the virtual devices and
// the engine put the same voice on both channels). Positions are frame indexes (samples of
// one channel) from the start of the data chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wav {

struct Audio {
  uint32_t sampleRate = 0;
  uint16_t channels = 0;
  std::vector<int16_t> mono;  // one value per frame: the average of its channels
};

// Parses a RIFF/WAVE image: format 1 (PCM), 16 bits, 1 or 2 channels, any rate. Unknown
// chunks are skipped. A data chunk whose size runs past the end of the image (a recording
// whose writer did not finish, whose header still holds a placeholder size) is read up to
// the last whole frame. False with a reason in *error for anything else.
bool Parse(const uint8_t* bytes, size_t size, Audio* out, std::string* error);
bool ReadFile(const std::string& path, Audio* out, std::string* error);

// Level of frames [begin, end) in dB relative to full scale (32768); -120 for silence or an
// empty span. end is clamped to the signal.
double RmsDbfs(const std::vector<int16_t>& s, size_t begin, size_t end);
double PeakDbfs(const std::vector<int16_t>& s, size_t begin, size_t end);

// The strongest frequency between minHz and maxHz in frames [begin, end), to 1 Hz: a
// Goertzel scan of a Hann-windowed stretch of at most one second from the middle of the
// span, first every 10 Hz, then every 1 Hz around the best. 0 when the span is shorter than
// 20 ms or silent.
double DominantFrequency(const std::vector<int16_t>& s, uint32_t sampleRate, size_t begin,
                         size_t end, double minHz = 50.0, double maxHz = 4000.0);

struct GapOptions {
  double quietFraction = 0.25;  // a block is quiet below this share of the tone's RMS
  double minToneDbfs = -60.0;   // quieter signals hold no tone at all
  // The level trace has one value per block, the RMS of a window centred on the block that
  // spans at least one and a half periods of the dominant frequency (at most 5 ms), so a
  // block near a zero crossing of a low tone does not read as quiet.
  uint32_t blockMs = 1;
  uint32_t markMinMs = 4;       // a quiet run this long ...
  uint32_t markMaxMs = 30;      // ... up to this long may be a timing mark
  uint32_t markNominalMs = 10;  // the silence a mark really is
  uint32_t markPeriodMs = 1000; // marks repeat at multiples of this ...
  uint32_t markToleranceMs = 15;  // ... give or take this much
};

struct GapReport {
  bool toneFound = false;
  size_t toneBegin = 0;  // first and one-past-last frame of the tone's span
  size_t toneEnd = 0;
  double toneRmsDbfs = -120.0;  // the reference level quiet blocks are measured against
  // Estimated onsets of the timing marks: the middle of each mark's quiet run minus half of
  // markNominalMs, so codec smearing that widens the dip on both sides cancels out.
  std::vector<size_t> markOnsets;
  size_t longestGapFrames = 0;  // the longest quiet run inside the tone that is not a mark
  size_t longestGapStart = 0;
  size_t gapCount = 0;          // quiet runs of at least markMinMs that are not marks
};

// Finds quiet runs inside the tone. With expectMarks, runs of markMinMs..markMaxMs that lie
// a whole number of periods from another such run (or the only such run) are marks; every
// other run of at least markMinMs is a gap. Without expectMarks every run is a gap.
GapReport FindGaps(const std::vector<int16_t>& s, uint32_t sampleRate, bool expectMarks,
                   const GapOptions& options = GapOptions());

}  // namespace wav
