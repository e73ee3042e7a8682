// The loopback sound check: while loopbackMode is 1 the audio input hands every payload to
// the loopback queue (LoopbackSend) instead of the network; the pseudo speaker "Loopy"
// (RemoteAudioRegistry::LoopbackRecord) plays the queue back through the ordinary remote
// speech path, pulling due payloads with LoopbackDeliver at the start of each of its frames.
// The queue can simulate loss (loopbackLoss, a probability) and jitter (loopbackJitter, the
// largest extra delay in seconds); both are 0 unless changed.
//
// Contract:
// - LoopbackSend runs on the capture thread (under the input's encode lock); LoopbackDeliver
//   on the playback thread inside the loopback source's frame production (under the mixer's
//   lock, which the frame intake re-enters). They share only the queue, the last-delivery
//   time and the random source, all guarded by the queue lock `g_queueLock` (a leaf: the
//   frame intake is called after it is released in LoopbackSend; in LoopbackDeliver it is
//   held across the intake, whose mixer lock the playback thread already holds).
// - Time is the process clock (TimeUtils::Milliseconds). Due times count from the moment the
//   queue was installed (Install) or reset.
// - Payloads are copied into the queue (the test mode allocates per payload); nothing blocks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace LoopbackTest {

// Installs LoopbackSend as the input's loopback sink and LoopbackDeliver as the loopback
// record's deliver hook; sets the start clock and the last delivery to now (first call).
void Install();

// Queues one payload (or drops it, logging "Drop", with the simulated loss); creates the
// loopback source when the queue has not been served for more than 100 ms.
void LoopbackSend(const uint8_t* payload, int length);
// Hands every due payload, in due-time order, to the output's frame intake for the loopback
// record.
void LoopbackDeliver();

// Inspection and tests: queued payloads; empties the queue and restarts the clocks at now.
size_t QueuedCount();
void ResetForTesting();

}  // namespace LoopbackTest
