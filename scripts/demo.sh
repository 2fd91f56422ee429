#!/usr/bin/env bash
# The main job: a simulated KiwiSDR on localhost plays a Morse recording as a real receiver would
# stream it, and rxbench connects to it, traces what arrives and records the audio to a WAV file.
# Installs only what building needs (scripts/packages.txt): every recording it plays is committed.
#
#   scripts/demo.sh                 probe the receiver, record 10 s of CW at 14074 kHz, decode live
#                                   (CW, FT8, OpenWebRX), and last decode the recording it made
#   scripts/demo.sh ARGS...         run `rxbench ARGS...` against the simulated receiver instead,
#                                   e.g. scripts/demo.sh localhost 8073 14074 20
#
# Environment: BUILD_DIR (default build/), DEMO_PORT (default 8073), DEMO_WAV (the recording to
# play, default the committed ebook2cw fixture), DEMO_DIR (where the WAV goes, default
# $BUILD_DIR/demo), DEMO_FT8_PORT (the FT8 simulator's port, default DEMO_PORT + 1),
# DEMO_OWRX_PORT (the simulated OpenWebRX's port, default DEMO_PORT + 2).
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$top/build}"
port="${DEMO_PORT:-8073}"
recording="${DEMO_WAV:-$top/testing/fixtures/digi/cw_ebook2cw_8k.wav}"
out="${DEMO_DIR:-$build/demo}"

"$top/scripts/install-deps.sh"
# A new build folder gets no tests or benchmarks, whose packages the demo does not install; one
# that exists keeps its choice (scripts/test.sh turns them on).
configure=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
[[ -f "$build/CMakeCache.txt" ]] || configure+=(-DCORVID_TESTS=OFF -DCORVID_BENCH=OFF)
cmake -S "$top" -B "$build" "${configure[@]}" -DCORVID_PROGRAMS=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target rxbench kiwisim owrxsim
rxbench="$build/src/bin/rxbench/rxbench"
kiwisim="$build/testing/kiwisim/kiwisim"
owrxsim="$build/testing/owrxsim/owrxsim"

mkdir -p "$out"
# Simulators run in the background until the demo ends; each one's own lines (connections, logins,
# tuning) go to the terminal and to its log.
sims=()
stop_sims() {
  for pid in "${sims[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${sims[@]}"; do wait "$pid" 2>/dev/null || true; done
  sims=()
}
trap stop_sims EXIT

# start_sim LOG PORT_SETTING PROGRAM ARGS...: starts a simulator and waits until it listens.
start_sim() {
  local log="$1" setting="$2"
  shift 2
  : >"$log"
  "$@" 2> >(tee "$log" >&2) &
  local pid=$!
  sims+=("$pid")
  for _ in $(seq 200); do
    grep -q "listening on" "$log" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "demo: $(basename "$1") did not start (is its port taken? set $setting)" >&2
  exit 1
}

log="$out/kiwisim.log"
start_sim "$log" DEMO_PORT "$kiwisim" "$port" "$recording"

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

# ---- Live decoding, CW ------------------------------------------------------------------------
# The same simulator's recording decoded as it arrives: the listening form with the decoder name
# "cw" prints the Morse text on standard output (and would print FT8 decodes, of which a Morse
# recording has none).
echo "demo: rxbench localhost $port 14074 15 cw" >&2
status=0
(cd "$out" && "$rxbench" localhost "$port" 14074 15 cw) || status=$?
echo
((status == 0)) || echo "demo: rxbench ended with status $status" >&2

# ---- Live decoding, FT8 -----------------------------------------------------------------------
# A second simulator plays a crowded FT8 slot made by wsjtx's ft8sim (fifteen stations; the
# recording is committed, so the demo needs no wsjtx), every pass
# starting on a 15 s wall-clock boundary as a band's slots do. The listening form hands each slot
# to the FT8 decoder 0.3 s before it ends and prints one line per message:
# utc snr dt freq  text.
ft8_port="${DEMO_FT8_PORT:-$((port + 1))}"
start_sim "$out/kiwisim-ft8.log" DEMO_FT8_PORT \
  "$kiwisim" "$ft8_port" "$top/testing/fixtures/ft8/ft8sim_crowded.wav" align
# Through the next whole slot (a slot that begins within 2 s may start before the login) and its
# decode.
to_boundary=$((15 - $(date +%s) % 15))
((to_boundary > 2)) || to_boundary=$((to_boundary + 15))
seconds=$((to_boundary + 20))
echo "demo: rxbench localhost $ft8_port 14074 $seconds (FT8 decodes at the end of the slot)" >&2
status=0
(cd "$out" && "$rxbench" localhost "$ft8_port" 14074 "$seconds") || status=$?
((status == 0)) || echo "demo: rxbench ended with status $status" >&2

# ---- OpenWebRX leg -------------------------------------------------------------------------------
# The same recording from a simulated OpenWebRX receiver: rxbench listens in CW on 40 m, retunes to
# 20 m after 5 s (the receiver switches profile) and records all 10 s.
owrx_port="${DEMO_OWRX_PORT:-$((port + 2))}"
owrx_log="$out/owrxsim.log"
start_sim "$owrx_log" DEMO_OWRX_PORT "$owrxsim" "$owrx_port" "$recording"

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

# ---- The recording, decoded --------------------------------------------------------------------
# Last, the CW recording made at the start, decoded offline as any WAV file would be: the Morse text
# on standard output, the tone found on standard error.
if [[ -f "$wav" ]]; then
  echo "demo: rxbench decode cw demo.wav (the recording made above)" >&2
  status=0
  (cd "$out" && "$rxbench" decode cw demo.wav) || status=$?
  ((status == 0)) || echo "demo: rxbench decode ended with status $status" >&2
else
  echo "demo: no recording to decode ($wav is missing)" >&2
fi
