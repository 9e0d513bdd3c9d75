#!/usr/bin/env bash
# pelorix-printer-setup against a real CUPS scheduler: a private cupsd on a
# free 127.0.0.1 port with its own configuration, spool and logs in a temp
# directory, printing through its socket backend to a fake network printer
# that records each job's bytes. USB printers cannot exist here, so the USB
# side (lpinfo's usb:// URIs, sysfs) is faked for the automatic mode only.
#
# Exit status 77 (skipped) when cupsd, lpadmin or lpr are missing.
#
# `check && pass ... || fail ...` is safe here: pass only counts and echoes.
# shellcheck disable=SC2015
set -uo pipefail

src="${PELORIX_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}"
tool="$src/tools/printer-setup/pelorix-printer-setup"
here="$src/tests/packaging"
for p in cupsd lpadmin lpr lpstat lpoptions python3; do
  command -v "$p" >/dev/null || { echo "SKIP: $p missing"; exit 77; }
done
[ "$(id -u)" -eq 0 ] || { echo "SKIP: cupsd needs root here"; exit 77; }

work="$(mktemp -d "${TMPDIR:-/tmp}/pelorix-cups.XXXXXX")"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# wait_for COMMAND...: up to 30 s.
wait_for() {
  local _
  for _ in $(seq 300); do "$@" && return 0; sleep 0.1; done
  return 1
}

# --- the scheduler
mkdir -p "$work"/{etc,spool/tmp,cache,state,log,out}
chmod 0755 "$work"
chmod 1777 "$work/spool/tmp"
port="$(free_port)"
cat >"$work/etc/cups-files.conf" <<CONF
ServerRoot $work/etc
RequestRoot $work/spool
TempDir $work/spool/tmp
CacheDir $work/cache
StateDir $work/state
AccessLog $work/log/access_log
ErrorLog $work/log/error_log
PageLog $work/log/page_log
CONF
cat >"$work/etc/cupsd.conf" <<CONF
LogLevel info
Listen 127.0.0.1:$port
Browsing No
WebInterface No
DefaultAuthType None
JobRetryInterval 1
DirtyCleanInterval 0
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
CONF
cupsd -f -c "$work/etc/cupsd.conf" -s "$work/etc/cups-files.conf" >"$work/log/cupsd.out" 2>&1 &
pids+=($!)
export CUPS_SERVER="127.0.0.1:$port"
if ! wait_for lpstat -r >/dev/null 2>&1; then
  echo "FAIL: private cupsd did not start"; cat "$work/log/cupsd.out" "$work/log/error_log" 2>/dev/null; exit 1
fi

# --- the printer
python3 "$here/fake_printer.py" "$work/out" >"$work/printer.port" &
pids+=($!)
wait_for test -s "$work/printer.port" || { echo "FAIL: fake printer did not start"; exit 1; }
printer="socket://127.0.0.1:$(cat "$work/printer.port")"

passes=0
failures=0
pass() { passes=$((passes + 1)); echo "ok   [$1]"; }
fail() { failures=$((failures + 1)); echo "FAIL [$1]: $2"; }

jobs_seen=0
# print_and_compare NAME QUEUE FILE [RUNNER...]: lpr FILE (optionally inside
# RUNNER), then the printer must receive exactly FILE's bytes.
print_and_compare() {
  local name="$1" queue="$2" file="$3"; shift 3
  if ! "$@" lpr -P "$queue" "$file"; then fail "$name" "lpr failed"; return; fi
  jobs_seen=$((jobs_seen + 1))
  local got="$work/out/job-$jobs_seen.bin"
  if ! wait_for test -e "$got"; then fail "$name" "no job reached the printer"; return; fi
  if cmp -s "$file" "$got"; then pass "$name"; else
    fail "$name" "bytes changed: $(cmp "$file" "$got" 2>&1 | head -1)"
  fi
}

queue_count() { lpstat -v 2>/dev/null | grep -c '^device for '; }

# --- explicit mode creates a raw queue
if "$tool" --queue 0fe6-811e --uri "$printer" >"$work/setup.out" 2>&1; then pass "explicit setup"; else
  fail "explicit setup" "$(cat "$work/setup.out")"; fi
opts="$(lpoptions -p 0fe6-811e 2>/dev/null)"
[[ "$opts" == *"printer-make-and-model='Local Raw Printer'"* ]] && pass "queue is raw" || fail "queue is raw" "$opts"
# The scheduler writes printers.conf at once (DirtyCleanInterval 0).
wait_for grep -qx 'ErrorPolicy retry-job' "$work/etc/printers.conf" && pass "error policy" ||
  fail "error policy" "$(grep -i policy "$work/etc/printers.conf" 2>&1)"
[[ "$(lpstat -v 0fe6-811e 2>/dev/null)" == "device for 0fe6-811e: $printer" ]] && pass "device uri" ||
  fail "device uri" "$(lpstat -v 0fe6-811e 2>&1)"

# --- job bytes arrive unchanged: every byte value, ESC/POS commands, text
python3 - "$work" <<'PY'
import sys
w = sys.argv[1]
open(w + "/all-bytes.bin", "wb").write(bytes(range(256)) * 4)
open(w + "/escpos.bin", "wb").write(b"\x1b@\x1bd\x05\x1d!\x10Aktiveringskode\x1bd\x01\x1d!\x30ABCD-1234\x00\xff\x1bd\x08\n\x1bi")
open(w + "/text.bin", "wb").write(b"%!PS-Adobe-3.0\nnot PostScript, just receipt text\r\n\x0c")
PY
for f in all-bytes escpos text; do
  print_and_compare "bytes unchanged: $f" 0fe6-811e "$work/$f.bin"
done

# --- a process with a private /tmp (the service's PrivateTmp=yes) prints the
# same: lpr reads the file itself and sends the bytes over IPP
if unshare -m true 2>/dev/null; then
  # The payload comes in on standard input: the test's own directory is
  # under the /tmp that the private mount hides.
  private_tmp_print() {
    unshare -m bash -c '
      set -e
      mount --make-rprivate / 2>/dev/null || true
      mount -t tmpfs private-tmp /tmp
      cat >/tmp/1700000000000
      lpr -P 0fe6-811e /tmp/1700000000000' <"$1"
  }
  cp "$work/escpos.bin" "$work/private.bin"
  if private_tmp_print "$work/private.bin"; then
    jobs_seen=$((jobs_seen + 1))
    if wait_for test -e "$work/out/job-$jobs_seen.bin" && cmp -s "$work/private.bin" "$work/out/job-$jobs_seen.bin"; then
      pass "print from a private /tmp"
    else fail "print from a private /tmp" "job missing or changed"; fi
  else fail "print from a private /tmp" "lpr failed"; fi
else
  echo "skip [print from a private /tmp]: no mount namespaces"
fi

# --- running it again updates the queue instead of adding one
before="$(queue_count)"
other="socket://localhost:${printer##*:}"
"$tool" --queue 0fe6-811e --uri "$other" >/dev/null 2>&1
[ "$(queue_count)" -eq "$before" ] && [ "$(lpstat -v 0fe6-811e)" = "device for 0fe6-811e: $other" ] && pass "idempotent" ||
  fail "idempotent" "$(lpstat -v 2>&1)"

# --- bad names and URIs are refused before anything reaches CUPS
before="$(queue_count)"
bad=(
  "0FE6-811E|$printer" "0fe6811e|$printer" "0fe6-811|$printer" "../x|$printer" "0fe6-811e;x|$printer"
  "a b|$printer" "-x|$printer" "0fe6-811e|" "0fe6-811e|no-scheme" "0fe6-811e|socket://a b"
  "0fe6-811e|-v" $'0fe6-811e|socket://x\nDeviceURI y'
)
for case in "${bad[@]}"; do
  "$tool" --queue "${case%%|*}" --uri "${case#*|}" >/dev/null 2>&1
  rc=$?
  [ "$rc" -eq 2 ] && pass "refused $(printf '%q' "$case")" || fail "refused $(printf '%q' "$case")" "exit $rc"
done
[ "$(queue_count)" -eq "$before" ] && pass "nothing created by bad input" || fail "nothing created by bad input" "$(lpstat -v)"
"$tool" --queue 0fe6-811e >/dev/null 2>&1; [ $? -eq 2 ] && pass "queue without uri" || fail "queue without uri" "accepted"

# --- automatic mode: USB printers from sysfs, their URIs from lpinfo
fakebin="$work/fakebin"
mkdir -p "$fakebin"
cat >"$fakebin/lpinfo" <<'SH'
#!/bin/sh
cat "$FAKE_LPINFO"
SH
chmod +x "$fakebin/lpinfo"

# usb_printer SYSFS PORT VID PID SERIAL MANUFACTURER PRODUCT [CLASS]
usb_printer() {
  local root="$1" port="$2"
  local dev="$root/devices/usb1/$port" iface="$root/devices/usb1/$port/$port:1.0"
  mkdir -p "$iface" "$root/bus/usb/devices"
  printf '%s\n' "$3" >"$dev/idVendor"
  printf '%s\n' "$4" >"$dev/idProduct"
  [ -n "$5" ] && printf '%s\n' "$5" >"$dev/serial"
  printf '%s\n' "$6" >"$dev/manufacturer"
  printf '%s\n' "$7" >"$dev/product"
  printf '%s\n' "${8:-07}" >"$iface/bInterfaceClass"
  ln -s "../../../devices/usb1/$port" "$root/bus/usb/devices/$port"
  ln -s "../../../devices/usb1/$port/$port:1.0" "$root/bus/usb/devices/$port:1.0"
}

# auto NAME EXPECTED_STATUS LPINFO_LINES EXPECTED_QUEUES... (sysfs in $sys)
auto() {
  local name="$1" want_rc="$2" lines="$3"; shift 3
  for q in $(lpstat -v 2>/dev/null | sed -n 's/^device for \([^:]*\):.*/\1/p'); do lpadmin -x "$q"; done
  printf '%s\n' "$lines" >"$work/lpinfo.txt"
  PATH="$fakebin:$PATH" FAKE_LPINFO="$work/lpinfo.txt" PELORIX_SYSFS="$sys" "$tool" >"$work/auto.out" 2>&1
  local rc=$? got want
  got="$(lpstat -v 2>/dev/null | sed 's/^device for //' | sort)"
  want="$(printf '%s\n' "$@" | sed '/^$/d' | sort)"
  if [ "$rc" -eq "$want_rc" ] && [ "$got" = "$want" ]; then pass "auto: $name"; else
    fail "auto: $name" "exit $rc (want $want_rc); queues: ${got:-none}; want: ${want:-none}; output: $(cat "$work/auto.out")"
  fi
}

sys="$work/sys1"
usb_printer "$sys" 1-1 04b8 0e15 "" "EPSON" "TM-T20II"
usb_printer "$sys" 1-2 046d c31c "" "Logitech" "Keyboard" 03
auto "the only printer" 0 "direct usb://EPSON/TM-T20II%20Receipt" \
  "04b8-0e15: usb://EPSON/TM-T20II%20Receipt"

sys="$work/sys2"
usb_printer "$sys" 1-1 04b8 0e15 "X1" "EPSON" "TM-T20II"
usb_printer "$sys" 1-2 0fe6 811e "Y2" "ACME" "Printer"
auto "two printers told apart by serial" 0 "$(printf '%s\n' \
  'direct usb://Unknown/Printer?serial=Y2' 'direct usb://EPSON/TM-T20II?serial=X1' 'network socket://10.0.0.1')" \
  "04b8-0e15: usb://EPSON/TM-T20II?serial=X1" "0fe6-811e: usb://Unknown/Printer?serial=Y2"

sys="$work/sys3"
usb_printer "$sys" 1-1 04b8 0e15 "" "EPSON" "TM-T20II"
usb_printer "$sys" 1-2 0fe6 811e "" "ACME" "POS-80"
auto "two printers told apart by name" 0 "$(printf '%s\n' 'direct usb://ACME/POS%2080' 'direct usb://EPSON/TM-T20II')" \
  "04b8-0e15: usb://EPSON/TM-T20II" "0fe6-811e: usb://ACME/POS%2080"
auto "a URI that matches no device" 1 "$(printf '%s\n' 'direct usb://EPSON/TM-T20II' 'direct usb://Star/TSP100')" \
  "04b8-0e15: usb://EPSON/TM-T20II"

sys="$work/sys4"
usb_printer "$sys" 1-1 04b8 0e15 "" "EPSON" "TM-T20II"
# shellcheck disable=SC2016
auto "a URI with shell syntax is data" 0 'direct usb://EPSON/$(touch${IFS}/tmp/pelorix-pwned)' \
  '04b8-0e15: usb://EPSON/$(touch${IFS}/tmp/pelorix-pwned)'

[ ! -e /tmp/pelorix-pwned ] && pass "no shell from device data" || { rm -f /tmp/pelorix-pwned; fail "no shell from device data" "ran"; }

sys="$work/empty"
mkdir -p "$sys"
auto "no USB printer" 1 "direct usb://EPSON/TM-T20II" ""

# --- one printer as it is plugged in (--device, run by pelorix-printer-setup@.service),
# which has the ids and serial number checked by the built pelorix-usb-device
usb_device="${PELORIX_BUILD_DIR:-}/pelorix-usb-device"
if [ ! -x "$usb_device" ]; then
  echo "skip [one printer as it is plugged in]: no pelorix-usb-device built (PELORIX_BUILD_DIR)"
else
for q in $(lpstat -v 2>/dev/null | sed -n 's/^device for \([^:]*\):.*/\1/p'); do lpadmin -x "$q"; done
sys="$work/plug"
refused="$work/refused"
usb_printer "$sys" 1-1 0fe6 811e "A1" "ACME" "Printer"
usb_printer "$sys" 1-2 0fe6 811e "B2" "ACME" "Printer"
usb_printer "$sys" 1-3 0fe6 811e "A1" "ACME" "Printer" # A1 moved to another port
a1="usb://ACME/Printer?serial=A1"
b2="usb://ACME/Printer?serial=B2"
# The fake lpinfo notes each call, so a test can tell that nothing ran.
cat >"$fakebin/lpinfo" <<'SH'
#!/bin/sh
echo x >>"$FAKE_LPINFO.calls"
cat "$FAKE_LPINFO"
SH
# plug NAME SYSFS-PATH LPINFO_LINES: runs --device; its output in $work/plug.out.
plug() {
  printf '%s\n' "$3" >"$work/lpinfo.txt"
  rm -f "$work/lpinfo.txt.calls"
  PATH="$fakebin:$PATH" FAKE_LPINFO="$work/lpinfo.txt" PELORIX_SYSFS="$sys" PELORIX_PRINTERS_DIR="$refused" \
    PELORIX_URI_ATTEMPTS="${attempts:-2}" PELORIX_URI_PAUSE=0.1 PELORIX_USB_DEVICE="$usb_device" \
    "$tool" --device "$2" >"$work/plug.out" 2>&1
}
dev() { printf '/sys/devices/usb1/%s/%s:1.0' "$1" "$1"; }
uri_of() { lpstat -v "$1" 2>/dev/null | sed -n "s/^device for $1: //p"; }

plug "plugged in: queue made" "$(dev 1-1)" "direct $a1"
rc=$?
[ $rc -eq 0 ] && [ "$(uri_of 0fe6-811e)" = "$a1" ] && pass "plugged in: queue made" ||
  fail "plugged in: queue made" "exit $rc, uri $(uri_of 0fe6-811e); $(cat "$work/plug.out")"
[[ "$(lpoptions -p 0fe6-811e 2>/dev/null)" == *"printer-make-and-model='Local Raw Printer'"* ]] &&
  wait_for grep -qx 'ErrorPolicy retry-job' "$work/etc/printers.conf" && pass "plugged in: raw, retry-job" ||
  fail "plugged in: raw, retry-job" "$(lpoptions -p 0fe6-811e 2>&1)"

plug "plugged in again: quiet" "$(dev 1-1)" "direct $a1"
rc=$?
[ $rc -eq 0 ] && [ ! -s "$work/plug.out" ] && [ "$(uri_of 0fe6-811e)" = "$a1" ] && pass "plugged in again: quiet" ||
  fail "plugged in again: quiet" "exit $rc: $(cat "$work/plug.out")"

before="$(lpstat -l -p 0fe6-811e 2>/dev/null; uri_of 0fe6-811e)"
plug "second unit of the model refused" "$(dev 1-2)" "$(printf 'direct %s\ndirect %s' "$a1" "$b2")"
rc=$?
line="$(cat "$work/plug.out")"
if [ $rc -eq 0 ] && [ "$(wc -l <"$work/plug.out")" -eq 1 ] && [[ "$line" == *"printer 0fe6-811e (serial B2) refused: queue 0fe6-811e prints to another printer of this model ($a1), which is plugged in too"* ]] &&
  [ "$before" = "$(lpstat -l -p 0fe6-811e 2>/dev/null; uri_of 0fe6-811e)" ]; then
  pass "second unit of the model refused"
else fail "second unit of the model refused" "exit $rc, uri $(uri_of 0fe6-811e): $line"; fi
note="$refused/0fe6-811e@1-2:1.0"
[ -f "$note" ] && grep -qxF "reason=${line#pelorix-printer-setup: }" "$note" && [ "$(stat -c %a "$note")" = 644 ] &&
  pass "refusal noted for the agent" || fail "refusal noted for the agent" "$(ls -l "$refused" 2>&1; cat "$note" 2>&1)"
plug "same unit on another port: quiet" "$(dev 1-3)" "$(printf 'direct %s\ndirect %s' "$a1" "$b2")"
rc=$?
[ $rc -eq 0 ] && [ ! -s "$work/plug.out" ] && [ "$(uri_of 0fe6-811e)" = "$a1" ] && [ -f "$note" ] &&
  pass "same unit on another port: quiet" || fail "same unit on another port: quiet" "exit $rc: $(cat "$work/plug.out")"
PELORIX_PRINTERS_DIR="$refused" "$tool" --unplugged "$(dev 1-2)" && [ ! -e "$note" ] && pass "unplugged: refusal forgotten" ||
  fail "unplugged: refusal forgotten" "$(ls "$refused")"

plug "a replaced printer hands its queue over" "$(dev 1-2)" "direct $b2"
rc=$?
[ $rc -eq 0 ] && [ "$(uri_of 0fe6-811e)" = "$b2" ] && pass "a replaced printer hands its queue over" ||
  fail "a replaced printer hands its queue over" "exit $rc, uri $(uri_of 0fe6-811e): $(cat "$work/plug.out")"

# Two units of the model plugged in together (at boot): one takes the queue,
# the other is refused. The two setups start together (each waits, up to 5 s,
# for the other to ask for its ids) and look the queue up together (each
# lpstat answers once the other's has its answer, or after 1 s), so without
# one setup at a time both would find no queue and make it.
lpadmin -x 0fe6-811e
printf 'direct %s\ndirect %s\n' "$a1" "$b2" >"$work/lpinfo.txt"
mkdir -p "$work/racebin"
# barrier CALLS TENTHS: notes this call, then waits for a second one.
cat >"$work/racebin/barrier" <<'SH'
#!/bin/sh
echo x >>"$1"
i=0
while [ "$(wc -l <"$1")" -lt 2 ] && [ $i -lt "$2" ]; do sleep 0.1; i=$((i + 1)); done
SH
cat >"$work/racebin/lpstat" <<'SH'
#!/bin/sh
out="$("$REAL_LPSTAT" "$@")"
rc=$?
"$RACE_BIN/barrier" "$RACE_BIN/lpstat.calls" 10
[ -z "$out" ] || printf '%s\n' "$out"
exit $rc
SH
cat >"$work/racebin/usb-device" <<'SH'
#!/bin/sh
"$RACE_BIN/barrier" "$RACE_BIN/usb-device.calls" 50
exec "$REAL_USB_DEVICE" "$@"
SH
chmod +x "$work/racebin/barrier" "$work/racebin/lpstat" "$work/racebin/usb-device"
real_lpstat="$(command -v lpstat)"
together=()
for port in 1-1 1-2; do
  PATH="$work/racebin:$fakebin:$PATH" RACE_BIN="$work/racebin" REAL_LPSTAT="$real_lpstat" \
    REAL_USB_DEVICE="$usb_device" PELORIX_USB_DEVICE="$work/racebin/usb-device" \
    FAKE_LPINFO="$work/lpinfo.txt" PELORIX_SYSFS="$sys" PELORIX_PRINTERS_DIR="$refused" \
    "$tool" --device "$(dev "$port")" >"$work/together-$port.out" 2>&1 &
  together+=($!)
done
wait "${together[@]}"
notes="$(ls "$refused")"
case "$(uri_of 0fe6-811e)|$notes" in
  "$a1|0fe6-811e@1-2:1.0" | "$b2|0fe6-811e@1-1:1.0") pass "two units plugged in together: one queue, one refusal" ;;
  *) fail "two units plugged in together: one queue, one refusal" \
    "uri $(uri_of 0fe6-811e), notes: $notes; $(cat "$work"/together-*.out)" ;;
esac
rm -f "$refused"/0fe6-811e@*

lpadmin -p 0fe6-811e -v "$printer"
plug "a queue set by hand is left alone" "$(dev 1-1)" "direct $a1"
[ "$(uri_of 0fe6-811e)" = "$printer" ] && pass "a queue set by hand is left alone" ||
  fail "a queue set by hand is left alone" "$(uri_of 0fe6-811e)"
lpadmin -x 0fe6-811e

# The scheduler's USB backend sees the printer only after a while.
cat >"$fakebin/lpinfo" <<'SH'
#!/bin/sh
echo x >>"$FAKE_LPINFO.calls"
[ "$(wc -l <"$FAKE_LPINFO.calls")" -ge 3 ] && cat "$FAKE_LPINFO"
exit 0
SH
attempts=3 plug "URI shows on the third try" "$(dev 1-1)" "direct $a1"
rc=$?
[ $rc -eq 0 ] && [ "$(uri_of 0fe6-811e)" = "$a1" ] && pass "URI shows on the third try" ||
  fail "URI shows on the third try" "exit $rc: $(cat "$work/plug.out")"
lpadmin -x 0fe6-811e
attempts=2 plug "URI never shows" "$(dev 1-1)" "direct $a1"
rc=$?
[ $rc -eq 1 ] && [ "$(wc -l <"$work/lpinfo.txt.calls")" -eq 2 ] && ! lpstat -v 0fe6-811e >/dev/null 2>&1 &&
  grep -q 'no device URI for the printer 0fe6-811e (serial A1)' "$work/plug.out" && pass "URI never shows: bounded" ||
  fail "URI never shows: bounded" "exit $rc: $(cat "$work/plug.out")"
cat >"$fakebin/lpinfo" <<'SH'
#!/bin/sh
echo x >>"$FAKE_LPINFO.calls"
cat "$FAKE_LPINFO"
SH

# Ids and serial numbers read from the device, checked before anything uses
# them: refused with exit 2, no lpinfo run, no queue, nothing noted.
# VID|PID|SERIAL
# shellcheck disable=SC2016 # the $(...) is a serial number, never run
bad_devices=(
  "0fe|811e|A1" "0fe6x|811e|A1" "|811e|A1" "0fe6|0x1e|A1" "+fe6|811e|A1" " fe6|811e|A1" $'0fe6\n811e|811e|A1'
  "0fe6|811e|a b" '0fe6|811e|$(touch /tmp/pelorix-pwned)' $'0fe6|811e|A1\nB2' "0fe6|811e|A1;x" "0fe6|811e|\"A1\""
  "0fe6|811e|$(printf 'S%.0s' $(seq 127))" "0fe6|811e|Ä1" "0fe6|811e|A1%0a"
)
n=10
for case in "${bad_devices[@]}"; do
  IFS='|' read -r -d '' v p s <<<"$case" || true
  s="${s%$'\n'}"
  n=$((n + 1))
  usb_printer "$sys" "1-$n" "$v" "$p" "$s" "ACME" "Printer"
  plug "bad" "$(dev "1-$n")" "direct usb://ACME/Printer?serial=A1"
  rc=$?
  if [ $rc -eq 2 ] && [ ! -e "$work/lpinfo.txt.calls" ] && ! lpstat -v 0fe6-811e >/dev/null 2>&1 &&
    [ -z "$(ls "$refused" 2>/dev/null)" ] && [ "$(wc -l <"$work/plug.out")" -eq 1 ] &&
    grep -qE '^pelorix-printer-setup: not setting up the printer at /sys/devices/usb1/1-[0-9]+/1-[0-9]+:1.0: .* must be ' "$work/plug.out"; then
    pass "refused device $(printf '%q' "$case")"
  else fail "refused device $(printf '%q' "$case")" "exit $rc: $(cat "$work/plug.out")"; fi
done
[ ! -e /tmp/pelorix-pwned ] && pass "no shell from a serial number" || { rm -f /tmp/pelorix-pwned; fail "no shell from a serial number" "ran"; }
# The rule takes either case, as lsusb and udev may print it; the queue is lower case.
usb_printer "$sys" 1-40 04B8 0E15 "X-1.a_b:c+d/e=f" "EPSON" "TM"
plug "upper-case ids" "$(dev 1-40)" "direct usb://EPSON/TM?serial=X-1.a_b%3Ac%2Bd%2Fe%3Df"
rc=$?
[ $rc -eq 0 ] && [ "$(uri_of 04b8-0e15)" = "usb://EPSON/TM?serial=X-1.a_b%3Ac%2Bd%2Fe%3Df" ] &&
  pass "upper-case ids, every serial character" || fail "upper-case ids, every serial character" "exit $rc: $(cat "$work/plug.out")"
lpadmin -x 04b8-0e15
usb_printer "$sys" 1-41 0416 5011 "" "" "POS58"
rm -f "$sys/devices/usb1/1-41/serial"
plug "no serial number: by name" "$(dev 1-41)" "$(printf 'direct usb://Other/Thing\ndirect usb://Unknown/POS58')"
rc=$?
[ $rc -eq 0 ] && [ "$(uri_of 0416-5011)" = "usb://Unknown/POS58" ] && pass "no serial number: by name" ||
  fail "no serial number: by name" "exit $rc: $(cat "$work/plug.out")"
lpadmin -x 0416-5011
for path in /sys/devices/../../etc/x "sys/devices/usb1/1-1/1-1:1.0" "/sys/devices/usb1/a b" /sys/class/x /sys/devices/usb1/./1-1; do
  "$tool" --device "$path" >/dev/null 2>&1
  rc=$?
  [ $rc -eq 2 ] && pass "refused path $(printf '%q' "$path")" || fail "refused path $(printf '%q' "$path")" "exit $rc"
done
plug "unplugged before it ran" /sys/devices/usb1/9-9/9-9:1.0 "direct $a1"
rc=$?
[ $rc -eq 0 ] && ! lpstat -v 0fe6-811e >/dev/null 2>&1 && pass "unplugged before it ran" || fail "unplugged before it ran" "exit $rc"
fi

# --- removal
"$tool" --queue 0fe6-811e --uri "$printer" >/dev/null 2>&1
"$tool" --remove 0fe6-811e >/dev/null 2>&1 && ! lpstat -v 0fe6-811e >/dev/null 2>&1 && pass "remove" || fail "remove" "queue still there"

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
