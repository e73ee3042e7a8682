#!/usr/bin/env bash
# The two-party demo across processes: avrelay and two `avchat join --voice` participants on
# loopback with virtual devices. Each direction must report payloads received, the speaker's
# tone (not the listener's own) and a latency measured from the timing marks; the analyser
# must read the recordings the same way and refuse a file that is not a WAV.
# Usage: demo_e2e.sh AVCHAT AVRELAY
set -euo pipefail
avchat="$1"
avrelay="$2"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# The demo's private directory (keys, tickets, logs) goes under $dir/tmp, so every process
# it starts names $dir in its arguments.
mkdir "$dir/tmp"
export TMPDIR="$dir/tmp"

status=0
"$avchat" demo --seconds 4 --out "$dir/out" --relay-bin "$avrelay" >"$dir/demo.out" 2>&1 ||
  status=$?
cat "$dir/demo.out"

fail=0
check() { if ! eval "$2"; then echo "FAIL: $1"; fail=1; fi; }
check "demo exit status $status" '[ "$status" -eq 0 ]'
# Each participant ended on its own with status 0 (a sanitizer report makes it non-zero).
check "both participants exited cleanly" '! grep -q "^demo: participant" "$dir/demo.out"'

# The block of one direction's figures: block SPEAKER LISTENER.
block() { grep -A5 "^$1 -> $2\$" "$dir/demo.out" || true; }
for dirn in "1001 1002 440" "1002 1001 660"; do
  read -r spk lst hz <<<"$dirn"
  b=$(block "$spk" "$lst")
  received=$(sed -n 's/.*payloads *sent [0-9]*, received \([0-9]*\),.*/\1/p' <<<"$b")
  check "$spk -> $lst received payloads ($received)" '[ -n "$received" ] && [ "$received" -gt 0 ]'
  check "$spk -> $lst heard $hz Hz" 'grep -q "heard  *$hz Hz" <<<"$b"'
  median=$(sed -n 's/.*latency *median \([0-9]*\) ms, min.*/\1/p' <<<"$b")
  # The default buffering alone holds back more than 60 ms; a second or more would be folded.
  check "$spk -> $lst latency ($median ms)" \
    '[ -n "$median" ] && [ "$median" -gt 20 ] && [ "$median" -lt 1000 ]'
  check "$lst left its recording" '[ -s "$dir/out/heard-by-$lst.wav" ]'
done

# The analyser finds the tone and its marks in what 1002 heard (4 s: at least two marks).
"$avchat" analyze "$dir/out/heard-by-1002.wav" --marks >"$dir/analyze.out"
cat "$dir/analyze.out"
check "analyze: 440 Hz tone" 'grep -q "^tone *440 Hz" "$dir/analyze.out"'
marks=$(sed -n 's/^marks *\([0-9]*\) at.*/\1/p' "$dir/analyze.out")
check "analyze: marks ($marks)" '[ -n "$marks" ] && [ "$marks" -ge 2 ]'
# Marks follow each other by a second to the millisecond or two, as the speaker made them,
# while the delay holds still (a loaded machine, as under the sanitizers, may shift the delay
# or cause drop-outs, so one steady pair is required, not all).
steady=$(sed -n 's/^marks .*(s): //p' "$dir/analyze.out" |
  awk '{ n = 0; for (i = 2; i <= NF; i++) { d = $i - $(i - 1); if (d >= 0.998 && d <= 1.002) n++ }
         print n }')
check "analyze: marks one second apart ($steady pairs)" '[ "${steady:-0}" -ge 1 ]'

bad=0
"$avchat" analyze "$dir/demo.out" >"$dir/bad.out" 2>&1 || bad=$?
check "analyze refuses a text file ($bad)" \
  '[ "$bad" -eq 1 ] && grep -q "not a RIFF/WAVE file" "$dir/bad.out"'

# Nothing the demo started outlives it, and its private directory is gone; also when it is
# interrupted while the participants talk: it stops them and the relay, reaps them, says so.
strays() { pgrep -f -- "$dir/(tmp|out)" || true; }
check "no stray processes after the demo" '[ -z "$(strays)" ]'
check "private directory removed" '[ -z "$(ls -A "$dir/tmp")" ]'
"$avchat" demo --seconds 60 --out "$dir/out2" --relay-bin "$avrelay" >"$dir/int.out" 2>&1 &
demo=$!
for _ in $(seq 100); do grep -q "^demo  *2 s" "$dir/int.out" && break; sleep 0.1; done
children=$(pgrep -P "$demo" | wc -l)
check "the participants and the relay were running ($children)" '[ "$children" -eq 3 ]'
kill -INT "$demo"
istatus=0
wait "$demo" || istatus=$?
cat "$dir/int.out"
check "interrupted demo fails ($istatus)" \
  '[ "$istatus" -ne 0 ] && grep -q "interrupted" "$dir/int.out"'
check "no stray processes after an interrupt" '[ -z "$(strays)" ]'
check "private directory removed after an interrupt" '[ -z "$(ls -A "$dir/tmp")" ]'
exit $fail
