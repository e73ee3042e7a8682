// The host's two-party demo and its WAV analyser, called from avchat's main on the host
// thread (never from a module callback):
//
//   avchat demo [--seconds N] [--out DIR] [--module PATH] [--relay-bin PATH]
//       starts an avrelay server on 127.0.0.1 and two `avchat join --voice` participants
//       (uin 1001 speaking a 440 Hz tone, uin 1002 a 660 Hz tone, both with timing marks) as
//       child processes with virtual audio devices, shows a live progress line while they
//       talk, then prints per direction the payloads sent and received, the loss ratio, the
//       mouth-to-ear latency measured from the marks, the level and the frequency heard. The
//       received audio stays in DIR as heard-by-<uin>.wav. Keys, tickets and logs live in a
//       private temporary directory removed at the end. Blocks for about N seconds plus
//       start-up and shutdown; every child is reaped before it returns, SIGINT/SIGTERM
//       included.
//   avchat analyze FILE.wav [--marks]
//       prints the level, peak, dominant frequency, the timing marks (with --marks) and the
//       longest drop-out of a 16-bit PCM WAV file.
//
// Both return the process exit code (0 success, 1 failure, 2 bad usage) and never throw.
#pragma once

#include <string>

// argv[0] is "demo"; defaultModule is used when --module is absent.
int RunDemoCommand(int argc, char** argv, const std::string& defaultModule);
// argv[0] is "analyze".
int RunAnalyzeCommand(int argc, char** argv);
