#!/usr/bin/env bash
# `avchat devices` lists the virtual devices; `avchat soundcheck` plays the test tone back
# through the loopback check into a WAV recording that is not silent; bad device choices
# end with a message and a non-zero exit.
# Usage: voice_commands.sh AVCHAT
set -euo pipefail
avchat="$1"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
fail=0
expect() { if ! grep -qF -- "$2" "$1"; then echo "FAIL: $1 lacks '$2'"; cat "$1"; fail=1; fi; }

"$avchat" devices >devices.out 2>&1 || { echo "FAIL: devices exited $?"; cat devices.out; fail=1; }
expect devices.out "Virtual speakers (WAV recorder)"
expect devices.out "Virtual microphone (test tone)"
: >tone.wav
"$avchat" devices --capture-wav tone.wav >devices-wav.out 2>&1 || true
expect devices-wav.out "Virtual microphone (WAV file)"

"$avchat" soundcheck --seconds 2 --tone 1000 --playback-wav heard.wav --event-log events \
  >soundcheck.out 2>&1 || { echo "FAIL: soundcheck exited $?"; cat soundcheck.out; fail=1; }
expect soundcheck.out "the microphone came back through the speakers"
expect events "capture-start "
expect events "playback-start "
# 16-bit samples after the 44-byte header: about 2 s of stereo at 48 kHz, and loud.
bytes=$(stat -c %s heard.wav)
if [ "$bytes" -lt 200000 ]; then echo "FAIL: heard.wav holds $bytes bytes"; fail=1; fi
peak=$(od -An -v -t d2 -j 44 heard.wav | tr -s ' ' '\n' |
       awk 'BEGIN { p = 0 } $1 != "" { v = $1 < 0 ? -$1 : $1; if (v > p) p = v } END { print p }')
if [ "$peak" -lt 1000 ]; then echo "FAIL: heard.wav peaks at $peak"; fail=1; fi

# Bad choices: a clear message and a non-zero exit, nothing left running.
bad() {
  local want="$1"; shift
  local status=0
  "$avchat" soundcheck --seconds 1 "$@" >bad.out 2>&1 || status=$?
  if [ "$status" -eq 0 ]; then echo "FAIL: soundcheck $* succeeded"; fail=1; fi
  expect bad.out "$want"
}
bad "no capture device 7" --capture 7
bad "no playback device 3" --playback 3
bad "cannot read missing.wav" --capture-wav missing.wav
bad "cannot create nowhere/x.wav" --playback-wav nowhere/x.wav
bad "--tone needs a frequency" --tone loud
bad "usage:" --voice
exit $fail
