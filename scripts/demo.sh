#!/usr/bin/env bash
# The main job: a simulated KiwiSDR on localhost plays a Morse recording as a real receiver would
# stream it, and rxbench connects to it, traces what arrives and records the audio to a WAV file.
#
#   scripts/demo.sh                 probe the receiver, then record 10 s of CW at 14074 kHz
#   scripts/demo.sh ARGS...         run `rxbench ARGS...` against the simulated receiver instead,
#                                   e.g. scripts/demo.sh localhost 8073 14074 20
#
# Environment: BUILD_DIR (default build/), DEMO_PORT (default 8073), DEMO_WAV (the recording to
# play, default the committed ebook2cw fixture), DEMO_DIR (where the WAV goes, default
# $BUILD_DIR/demo), DEMO_OWRX_PORT (the simulated OpenWebRX's port, default 8074).
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$top/build}"
port="${DEMO_PORT:-8073}"
recording="${DEMO_WAV:-$top/testing/fixtures/digi/cw_ebook2cw_8k.wav}"
out="${DEMO_DIR:-$build/demo}"

"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVID_TESTS=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target rxbench kiwisim
rxbench="$build/src/bin/rxbench/rxbench"
kiwisim="$build/testing/kiwisim/kiwisim"

mkdir -p "$out"
log="$out/kiwisim.log"
: >"$log"
# The simulator's own lines (connections, logins, tuning) go to the terminal and to the log.
"$kiwisim" "$port" "$recording" 2> >(tee "$log" >&2) &
sim=$!
stop_sim() {
  kill "$sim" 2>/dev/null || true
  wait "$sim" 2>/dev/null || true
}
trap stop_sim EXIT

for _ in $(seq 200); do
  grep -q "listening on" "$log" && break
  if ! kill -0 "$sim" 2>/dev/null; then
    echo "demo: the simulated receiver did not start (is port $port taken? set DEMO_PORT)" >&2
    exit 1
  fi
  sleep 0.05
done
grep -q "listening on" "$log" || { echo "demo: the simulated receiver is not ready" >&2; exit 1; }

if (($# > 0)); then
  (cd "$out" && "$rxbench" "$@") || echo "demo: rxbench ended with status $?" >&2
  exit 0
fi

echo "demo: rxbench probe localhost $port" >&2
"$rxbench" probe localhost "$port"

wav="$out/demo.wav"
rm -f "$wav"
echo "demo: rxbench record localhost $port 14074 cw 300 700 10 demo.wav" >&2
status=0
(cd "$out" && "$rxbench" record localhost "$port" 14074 cw 300 700 10 demo.wav) || status=$?
if ((status != 0)); then
  echo "demo: rxbench record ended with status $status" >&2
elif [[ -f "$wav" ]]; then
  echo "demo: the recording is in $wav ($(stat -c %s "$wav") bytes); the simulator's log is in $log" >&2
fi

# ---- OpenWebRX leg -------------------------------------------------------------------------------
# The same recording from a simulated OpenWebRX receiver: rxbench listens in CW on 40 m, retunes to
# 20 m after 5 s (the receiver switches profile) and records all 10 s.
owrx_port="${DEMO_OWRX_PORT:-8074}"
cmake --build "$build" -j "$(nproc)" --target owrxsim
owrxsim="$build/testing/owrxsim/owrxsim"
owrx_log="$out/owrxsim.log"
: >"$owrx_log"
"$owrxsim" "$owrx_port" "$recording" 2> >(tee "$owrx_log" >&2) &
owrx_sim=$!
stop_owrx_sim() {
  kill "$owrx_sim" 2>/dev/null || true
  wait "$owrx_sim" 2>/dev/null || true
}
trap 'stop_owrx_sim; stop_sim' EXIT

for _ in $(seq 200); do
  grep -q "listening on" "$owrx_log" && break
  if ! kill -0 "$owrx_sim" 2>/dev/null; then
    echo "demo: the simulated OpenWebRX did not start (is port $owrx_port taken? set DEMO_OWRX_PORT)" >&2
    exit 1
  fi
  sleep 0.05
done
grep -q "listening on" "$owrx_log" || { echo "demo: the simulated OpenWebRX is not ready" >&2; exit 1; }

owrx_wav="$out/owrx.wav"
rm -f "$owrx_wav"
echo "demo: rxbench owrx localhost:$owrx_port 7030 cw 10 owrx.wav then=14074:usb:5" >&2
status=0
(cd "$out" && "$rxbench" owrx "localhost:$owrx_port" 7030 cw 10 owrx.wav then=14074:usb:5) || status=$?
if ((status != 0)); then
  echo "demo: rxbench owrx ended with status $status" >&2
elif [[ -f "$owrx_wav" ]]; then
  echo "demo: the OpenWebRX recording is in $owrx_wav ($(stat -c %s "$owrx_wav") bytes); the simulator's log is in $owrx_log" >&2
fi
