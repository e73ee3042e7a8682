#!/usr/bin/env bash
# Two `avchat join` processes and `avrelay` on loopback see each other arrive and leave; a
# third with a forged ticket and a fourth with a reused one are refused.
# Usage: relay_join_e2e.sh AVRELAY AVCHAT
set -euo pipefail
avrelay="$1"
avchat="$2"
dir=$(mktemp -d)
relay_pid=""
cleanup() {
  if [ -n "$relay_pid" ]; then kill "$relay_pid" 2>/dev/null || true; wait "$relay_pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
cd "$dir"

"$avrelay" genkeys --key-file key --pub-file key.pub --ticket-secret-file secret >/dev/null
"$avrelay" genkeys --key-file other --pub-file other.pub --ticket-secret-file forged >/dev/null
"$avrelay" --listen 127.0.0.1:0 --key-file key --ticket-secret-file secret >relay.out 2>&1 &
relay_pid=$!
port=""
for _ in $(seq 50); do
  port=$(grep -o 'listening on 127.0.0.1:[0-9]*' relay.out 2>/dev/null | head -n 1 | cut -d: -f2 || true)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "avrelay did not start"; cat relay.out; exit 1; }

"$avchat" ticket --ticket-secret-file secret --uin 1001 --room 7 --out t1
"$avchat" ticket --ticket-secret-file secret --uin 1002 --room 7 --out t2
"$avchat" ticket --ticket-secret-file forged --uin 1003 --room 7 --out t3
join() { "$avchat" join --relay "127.0.0.1:$port" --server-key key.pub --room 7 "$@"; }

join --uin 1001 --ticket-file t1 --seconds 4 >j1.out 2>&1 &
first=$!
for _ in $(seq 50); do grep -q "joined" j1.out 2>/dev/null && break; sleep 0.1; done
join --uin 1002 --ticket-file t2 --seconds 1 >j2.out 2>&1
status3=0; join --uin 1003 --ticket-file t3 --seconds 1 >j3.out 2>&1 || status3=$?
status4=0; join --uin 1002 --ticket-file t2 --seconds 1 >j4.out 2>&1 || status4=$?
wait "$first"

fail=0
expect() { if ! grep -q "$2" "$1"; then echo "FAIL: $1 lacks '$2'"; cat "$1"; fail=1; fi; }
expect j1.out "1002 joined; present: 1002"
expect j1.out "1002 left"
expect j2.out "joined; present: 1001"
expect j3.out "join refused"
expect j4.out "join refused: ticket already used"
[ "$status3" -ne 0 ] || { echo "FAIL: forged ticket joined"; fail=1; }
[ "$status4" -ne 0 ] || { echo "FAIL: reused ticket joined"; fail=1; }
if grep -q "1003" j1.out; then echo "FAIL: the refused user reached the room"; fail=1; fi
cat j1.out
exit $fail
