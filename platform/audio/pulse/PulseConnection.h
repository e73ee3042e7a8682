// A thin wrapper over the sound server's client library: one connection (threaded main
// loop and context), introspection of sources and sinks, their volumes and mutes, and
// record and playback streams. The PulseAudio back end talks to the server only through
// IPulseConnection, so tests can put a fake in its place.
//
// Contract:
// - Every call may come from any thread except the connection's own main-loop thread, and
//   returns within the operation deadline: an operation that the server does not finish in
//   time is cancelled and reported as false. Nothing waits without a deadline. Waiting uses
//   the process clock (Clock::Get), which must be a real clock while a server is in use.
// - The connection never spawns a server. When the server goes away (the context fails or
//   terminates) Alive() turns false, every later operation fails at once, and every open
//   stream reports the failure to its handler.
// - Stream handlers run on the main-loop thread with the main-loop lock held: they copy
//   bytes and return, never block and never call back into the connection. A handler is
//   never called after its stream's Close (or destruction) has returned.
// - Volumes are raw server volumes per channel: 0 is silence, kPulseVolumeNorm full level.
#pragma once

#include "audio/AudioDevice.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::audio {

inline constexpr uint32_t kPulseVolumeNorm = 0x10000;

struct PulseDeviceInfo {
  std::string name;         // the server's name of the device (stable)
  std::string description;  // shown to the user (UTF-8 from the server)
  uint32_t channels = 0;
};

struct PulseVolume {
  std::vector<uint32_t> channels;  // one raw volume per channel
  bool muted = false;
};

class IPulseStreamHandler {
 public:
  virtual ~IPulseStreamHandler() = default;
  // Record streams: captured bytes (null data: a gap in the capture, to be read as
  // silence). The byte count is a whole number of frames.
  virtual void OnCaptured(const uint8_t* data, size_t bytes) = 0;
  // Playback streams: the server wants `bytes` more; the handler fills all of dst.
  virtual void OnPlaybackRequest(uint8_t* dst, size_t bytes) = 0;
  // The stream failed or the server went away.
  virtual void OnStreamFailed() = 0;
};

class IPulseStream {
 public:
  virtual ~IPulseStream() = default;
  // Corks (pauses) or resumes the stream. Resuming a playback stream asks the handler at
  // once for what the server is waiting for.
  virtual bool SetRunning(bool running) = 0;
  // Playback streams: the stream's own volume as an attenuation in hundredths of a dB.
  virtual bool SetVolumeHundredthsDb(int hundredthsDb) = 0;
  virtual bool GetVolumeHundredthsDb(int* hundredthsDb) = 0;
  // Disconnects; the handler is not called afterwards. Idempotent.
  virtual void Close() = 0;
};

class IPulseConnection {
 public:
  virtual ~IPulseConnection() = default;
  virtual bool Alive() const = 0;
  virtual bool ListDevices(Direction direction, std::vector<PulseDeviceInfo>* devices) = 0;
  // False when the server names no default device of the direction.
  virtual bool DefaultDeviceName(Direction direction, std::string* name) = 0;
  virtual bool GetVolume(Direction direction, const std::string& device, PulseVolume* volume) = 0;
  // Sets the volumes of the device's channels (the count must match the device's).
  virtual bool SetVolume(Direction direction, const std::string& device,
                         const std::vector<uint32_t>& channels) = 0;
  virtual bool SetMute(Direction direction, const std::string& device, bool muted) = 0;
  // Opens a record (capture) or playback stream of 48 kHz stereo 16-bit on the device,
  // corked. Null on failure.
  virtual std::unique_ptr<IPulseStream> OpenStream(Direction direction, const std::string& device,
                                                   IPulseStreamHandler* handler) = 0;
};

struct PulseConnectOptions {
  std::string server;  // empty: the client library's own lookup
  std::string applicationName = "AVModule";
  int connectTimeoutMs = 2000;
  int operationTimeoutMs = 2000;
};

// Connects to the server; null (and a log line) when it does not answer before the
// deadline.
std::shared_ptr<IPulseConnection> ConnectPulse(const PulseConnectOptions& options);

}  // namespace platform::audio
