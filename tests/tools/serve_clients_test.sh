#!/usr/bin/env bash
# Real clients on a running `serve`: a serial terminal's view of the port,
# a late reader that gets current epochs only, a second serve refused on the
# same link, gpsd started the usual way reaching a 3D fix at the receiver's
# position, and a sleep and wake through the control channel that gpsd sees
# as a gap and a recovery. Real time, but every wait is for an event with a
# fixed bound, so the outcome is the same on every run.
#
# usage: serve_clients_test.sh PROGRAM
# Exit status 77 (skipped) when gpsd, gpspipe or socat is missing.
set -uo pipefail
program=$1
for tool in gpsd gpspipe socat; do
  command -v "$tool" >/dev/null || PATH=$PATH:/usr/sbin:/sbin
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed (.ci/run installs it)"; exit 77; }
done

work=$(mktemp -d /tmp/vxa-serve-test.XXXXXX)
chmod 755 "$work"  # gpsd drops to its own user and must reach the link
port=$((20000 + $$ % 20000))
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# until SECONDS COMMAND...: runs COMMAND every tenth of a second until it holds.
until_true() {
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.1
  done
}
log_has() { grep -q -- "$2" "$1"; }

"$program" serve --pty "$work/gnss" --control "$work/ctl" >"$work/serve.log" 2>&1 &
serve=$!
pids+=("$serve")
until_true 20 log_has "$work/serve.log" "^serving: " || { cat "$work/serve.log"; echo "FAIL: serve did not start"; exit 1; }

# --- a second serve on the same link is refused with one clear line
"$program" serve --pty "$work/gnss" >"$work/second.out" 2>"$work/second.err"
status=$?
[ $status -eq 2 ] || fail "a second serve exited with $status, not 2"
grep -q "is served by another vxagnss-sim serve" "$work/second.err" || fail "second serve: $(cat "$work/second.err")"
[ "$(wc -l <"$work/second.err")" -eq 1 ] || fail "second serve printed more than one line: $(cat "$work/second.err")"
[ -L "$work/gnss" ] || fail "the second serve touched the first one's link"

# --- a terminal that comes late sees NMEA of now, not a backlog
sleep 3
socat -u "$work/gnss,raw,echo=0" - >"$work/terminal.txt" 2>/dev/null &
terminal=$!
pids+=("$terminal")
until_true 10 log_has "$work/terminal.txt" '^\$GPRMC,.*\*[0-9A-F][0-9A-F]' || fail "the terminal saw no RMC sentence"
kill "$terminal"; wait "$terminal" 2>/dev/null
first=$(grep -m1 -o '^\$GPGGA,[0-9]\{6\}' "$work/terminal.txt" | cut -d, -f2)
now=$(date -u +%H%M%S)
to_seconds() { echo $((10#${1:0:2} * 3600 + 10#${1:2:2} * 60 + 10#${1:4:2})); }
if [ -n "$first" ]; then
  age=$(( ($(to_seconds "$now") - $(to_seconds "$first") + 86400) % 86400 ))
  [ $age -le 3 ] || fail "the late reader's first epoch was $age s old (a backlog)"
else
  fail "the terminal saw no GGA sentence"
fi
until_true 5 log_has "$work/serve.log" "^client disconnected: " || fail "serve did not report the terminal's close"
grep -q "^client connected: " "$work/serve.log" || fail "serve did not report the terminal's open"

# --- gpsd the usual way, as the README runs it: it daemonizes and, as
# root, drops to its own user before opening the port, and gpspipe
# connects at once. Its 3D fix at the receiver's position comes about 2.5 s
# after its start: it opens the port when gpspipe asks, the receiver comes
# up half a second later, and gpsd's probes take two epochs more. A loaded
# host may cost it one epoch more; a delivery that starves its probes (an
# epoch in fewer than three pieces) costs two, so the bound is 4 s.
now_ms() { date +%s%3N; }
started=$(now_ms)
gpsd "$work/gnss" -F "$work/gpsd.sock" -S "$port" -P "$work/gpsd.pid"
gpsd_status=$?
gpsd_pid() { [ -s "$work/gpsd.pid" ]; }
until_true 5 gpsd_pid && pids+=("$(cat "$work/gpsd.pid")")
[ $gpsd_status -eq 0 ] || fail "gpsd exited with $gpsd_status"
fix() { grep -q '"class":"TPV".*"mode":3,.*"lat":47\.3[0-9]*,"lon":8\.5' "$work/gpspipe.json"; }
# gpspipe fails at once while gpsd's daemon is not yet listening.
gpspipe_connected() {
  gpspipe -w "localhost:$port" >>"$work/gpspipe.json" 2>/dev/null &
  local pipe=$!
  sleep 0.05
  kill -0 $pipe 2>/dev/null && pids+=("$pipe")
}
until_true 5 gpspipe_connected || fail "gpspipe could not connect to gpsd"
until fix || [ $(($(now_ms) - started)) -gt 30000 ]; do sleep 0.02; done
elapsed=$(($(now_ms) - started))
if fix; then
  echo "gpsd: a 3D fix $((elapsed / 1000)).$(printf %03d $((elapsed % 1000))) s after its start"
  [ $elapsed -le 4000 ] || fail "gpsd's 3D fix came $elapsed ms after its start, not within 4000"
else
  fail "gpsd reported no 3D fix at the receiver's position"
fi

# --- sleep and wake through the control channel: a gap, then a recovery
before=$(grep -c '"class":"TPV".*"mode":3' "$work/gpspipe.json")
"$program" ctl "$work/ctl" sleep >"$work/ctl.out" || fail "ctl sleep: $(cat "$work/ctl.out")"
grep -q "1: sleep -> STATUS_SUCCESS" "$work/ctl.out" || fail "ctl sleep answered: $(cat "$work/ctl.out")"
sleep 4
asleep=$(grep -c '"class":"TPV".*"mode":3' "$work/gpspipe.json")
"$program" ctl "$work/ctl" wake >"$work/ctl.out" || fail "ctl wake: $(cat "$work/ctl.out")"
recovered() { [ "$(grep -c '"class":"TPV".*"mode":3' "$work/gpspipe.json")" -gt $((asleep + 1)) ]; }
until_true 20 recovered || fail "gpsd did not recover after the wake"
# At most the epoch under way when the sleep began reaches gpsd while asleep.
[ $((asleep - before)) -le 1 ] || fail "gpsd got $((asleep - before)) fixes while the machine slept"
"$program" ctl "$work/ctl" "expect fdo OpenCont 1" >"$work/ctl.out"
[ $? -eq 2 ] || fail "a broken command was not refused with status 2"
grep -q "did you mean" "$work/ctl.out" || fail "ctl: $(cat "$work/ctl.out")"

# --- a clean stop: the summary, the link gone
kill "${pids[@]:1}" 2>/dev/null
kill -TERM "$serve"
wait "$serve"
status=$?
[ $status -eq 0 ] || fail "serve exited with $status after SIGTERM"
grep -q "^summary: " "$work/serve.log" || fail "serve printed no summary"
[ -e "$work/gnss" ] || [ -L "$work/gnss" ] && fail "the link was left behind"
[ -e "$work/ctl" ] && fail "the control socket was left behind"
grep -q "^verifier:" "$work/serve.log" && fail "verifier: $(grep -A3 "^verifier:" "$work/serve.log")"

# --- a COM-port board: the port is set to the terminal's speed (the
# receiver's rate) at the open, so the client sees clean NMEA, and a speed
# the client sets reaches the port
cat >"$work/com.vxs" <<'BOARD'
reg add DEVICE /v ResourceConfig /t REG_BINARY /d 04
reg add DEVICE /v ComPortToUse /t REG_SZ /d COM7
comport add COM7 acpi chip
BOARD
"$program" serve --pty "$work/com" --board-script "$work/com.vxs" >"$work/com.log" 2>&1 &
com=$!
until_true 20 log_has "$work/com.log" "^serving: " || fail "serve on a COM-port board did not start"
socat -u "$work/com,raw,echo=0" - >"$work/com.txt" 2>/dev/null &
reader=$!
until_true 10 log_has "$work/com.txt" '^\$GPRMC,.*\*[0-9A-F][0-9A-F]' || fail "no RMC sentence from the COM port"
kill "$reader"; wait "$reader" 2>/dev/null
LC_ALL=C grep -q '[^[:print:][:space:]]' "$work/com.txt" && fail "the COM port's data is garbled"
grep -q "^line: speed 921600 -> IOCTL_SERIAL_SET_BAUD_RATE STATUS_SUCCESS" "$work/com.log" ||
  fail "the terminal's speed did not reach the port: $(grep '^line' "$work/com.log")"
until_true 5 log_has "$work/com.log" "^client disconnected: " || fail "the COM-port reader's close was not seen"
socat -u "$work/com,raw,echo=0,b4800" - >/dev/null 2>&1 &
reader=$!
until_true 10 log_has "$work/com.log" "^warning: the port now runs at 4800 baud" || fail "no warning on a speed mismatch"
grep -q "^line: speed 4800 -> IOCTL_SERIAL_SET_BAUD_RATE" "$work/com.log" || fail "speed 4800 did not reach the port"
kill "$reader"; wait "$reader" 2>/dev/null
kill -TERM "$com"
wait "$com" || fail "serve on a COM-port board did not stop cleanly"

if [ $failures -gt 0 ]; then
  echo "--- serve.log"; cat "$work/serve.log"
  exit 1
fi
echo "serve with a terminal, a late reader, gpsd and the control channel: ok"
