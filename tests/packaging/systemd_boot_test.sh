#!/usr/bin/env bash
# Runs the packaged service under a real systemd: installs the Debian package
# with dpkg into a throw-away copy of this system (an overlay of / on a tmpfs,
# in a private mount namespace), boots that copy with systemd-nspawn and, from
# a check unit inside, sees that pelorix.service
#   - becomes active only through READY=1 (Type=notify) and keeps running,
#     sandbox and system call filter included, for several passes of its
#     main loop without a restart, enrolling and serving on the broker;
#   - pings the watchdog from its main loop;
#   - stops cleanly on "systemctl stop" (exit status 0, no timeout);
# and that lpr, the agent's spooler client, prints under the same sandbox.
# Plug and print: a udev event for a receipt printer's USB interface (sent in
# udev's own format, as udev sends it once the package's rules have run) makes
# systemd start pelorix-printer-setup@.service, which makes the printer's raw
# queue; a job sent to the printer's broker queue reaches the printer byte for
# byte; a second unit of the same model is refused, with one journal line and
# the agent's status saying so, and leaves the queue as it was. USB printers
# cannot exist in the container: a CUPS backend in the scheduler's backend
# directory stands in for CUPS's own usb backend (it lists the printers named
# in a file and writes the jobs it is given to files), and the printers' sysfs
# entries are files that the setup tool is pointed at.
# It reports the unit's exposure as systemd-analyze security scores it.
#
# The container has a network of its own (loopback only), with the core
# service simulator and the distribution's RabbitMQ server on it: the agent
# enrols, attaches and serves its main queue, all inside its sandbox.
#
# PELORIX_BUILD_DIR names the build tree (core-sim, and the package, built
# with CPack unless PELORIX_DEB names one). Exit status 77 (skipped) when not
# root, without systemd-nspawn, RabbitMQ or core-sim, or when no such copy
# can be made.
set -uo pipefail

self="$(realpath "$0")"

# ---------------------------------------------------------------------------
# Inside the container, run by pelorix-check.service once pelorix.service is
# up; writes its findings to /pelorix-test/result.
# ---------------------------------------------------------------------------
check() { # check NAME COMMAND...
  local name="$1"; shift
  if "$@"; then echo "ok   [$name]"; else echo "FAIL [$name]"; fi
}

prop() { systemctl show -P "$2" "$1"; }

is() { # is UNIT PROPERTY VALUE
  local v
  v="$(prop "$1" "$2")"
  [ "$v" = "$3" ] || { echo "  $1 $2=$v, not $3"; return 1; }
}

grew() { # grew BEFORE AFTER
  [ "$2" -gt "$1" ] || { echo "  watchdog timestamp $1, then $2"; return 1; }
}

conf_value() { sed -n "s/^$1=//p" /var/lib/pelorix/pelorix.conf 2>/dev/null; }

enrolled() {
  local id
  id="$(conf_value PELORIX_PELORIX_ID)"
  [ -n "$id" ] && [ "$id" != 0 ] && [ -n "$(conf_value PELORIX_TOKEN)" ]
}

is_private() {
  [ "$(stat -c '%U:%G %a' "$1")" = "pelorix:pelorix 600" ] || { echo "  $(ls -la "$1")"; return 1; }
}

serving() { # a consumer on the queue "<box id>-main"
  local id queues
  id="$(conf_value PELORIX_PELORIX_ID)"
  queues="$(rabbitmqctl --quiet list_queues name consumers 2>&1)"
  if [ -z "$id" ] || ! grep -qE "^$id-main[[:space:]]+[1-9]" <<<"$queues"; then
    echo "  queues: $(tr '\n' ' ' <<<"$queues")"
    return 1
  fi
}

stops_cleanly() {
  local start=$SECONDS
  systemctl stop pelorix.service || return 1
  echo "  stopped in $((SECONDS - start)) s"
  is pelorix.service ActiveState inactive && is pelorix.service Result success &&
    is pelorix.service ExecMainCode 1 && is pelorix.service ExecMainStatus 0
}

in_container() {
  # Type=notify: active (and this unit started, being ordered after it) only
  # once the agent sent READY=1.
  check "READY=1: pelorix.service active" is pelorix.service ActiveState active
  check "READY=1: running" is pelorix.service SubState running
  local w1 w2 start=$SECONDS
  w1="$(prop pelorix.service WatchdogTimestampMonotonic)"
  # The main loop turns every 5 s: lsusb, the core service, the system
  # logger, the state file, the broker. Enrolment takes four passes (register,
  # attachment, token, broker); at least three passes are watched.
  until enrolled || [ $((SECONDS - start)) -ge 45 ]; do sleep 1; done
  until serving >/dev/null 2>&1 || [ $((SECONDS - start)) -ge 50 ]; do sleep 2; done
  while [ $((SECONDS - start)) -lt 16 ]; do sleep 1; done
  w2="$(prop pelorix.service WatchdogTimestampMonotonic)"
  check "watchdog pinged from the main loop" grew "$w1" "$w2"
  check "enrolled with the core service: box id and token in pelorix.conf" enrolled
  check "pelorix.conf is pelorix's, 0600" is_private /var/lib/pelorix/pelorix.conf
  check "serving its main queue on the broker" serving
  check "still running" is pelorix.service SubState running
  check "never restarted" is pelorix.service NRestarts 0
  plug_and_print
  echo "  agent's peak resident memory: $(grep -h '^VmHWM' "/proc/$(prop pelorix.service MainPID)/status" | tr -s '\t ' ' ')"
  echo "  exposure: $(systemd-analyze security pelorix.service 2>/dev/null | grep -o 'exposure level for pelorix.service: .*')"
  check "clean stop" stops_cleanly

  # lpr under the agent's own sandbox: the packaged unit with lpr for the
  # agent, printing to a queue whose printer never answers (the job stays).
  lpadmin -p pelorix-probe -E -v ipp://127.0.0.1:9/ipp/print -m raw 2>/dev/null ||
    lpadmin -p pelorix-probe -E -v ipp://127.0.0.1:9/ipp/print
  sed -e 's|^ExecStart=.*|ExecStart=/usr/bin/lpr -P pelorix-probe /usr/share/pelorix/env.default|' \
    -e 's|^Type=.*|Type=oneshot|' -e '/^Watchdog/d' -e '/^NotifyAccess/d' -e '/^Restart/d' \
    /usr/lib/systemd/system/pelorix.service >/etc/systemd/system/pelorix-lpr.service
  systemctl daemon-reload
  systemctl start pelorix-lpr.service
  check "lpr prints under the sandbox" is pelorix-lpr.service Result success
  check "the job reached the scheduler" grep -q '^pelorix-probe-' <<<"$(lpstat -o pelorix-probe)"

  if grep -q '^FAIL' /pelorix-test/result; then
    journalctl --no-pager -b -u pelorix.service -u pelorix-lpr.service -u pelorix-check-core.service \
      -u rabbitmq-server.service -u 'pelorix-printer-setup@*' -u cups.service | tail -60 | sed 's/^/  | /'
  fi
}

# ---- plug and print

# The sysfs path of the fake printer interface on PORT.
printer_path() { printf '/sys/devices/pelorix-test/usb1/%s/%s:1.0' "$1" "$1"; }
setup_unit() { printf 'pelorix-printer-setup@%s.service' "$(systemd-escape --path "$(printer_path "$1")")"; }

# uevent ACTION PORT SEQNUM: the event udev sends for the printer interface
# on PORT once 70-pelorix.rules has run (packaging.udev_rules checks those).
uevent() {
  local path
  path="$(printer_path "$2")"
  python3 /pelorix-test/send_uevent.py "ACTION=$1" "DEVPATH=${path#/sys}" \
    SUBSYSTEM=usb DEVTYPE=usb_interface "SEQNUM=$3" INTERFACE=7/1/2 \
    DEVICETYPE=LP VENDORID=0fe6 PRODUCTID=811e MANUFACTURER=ACME PRODUCT=Receipt \
    TAGS=:systemd: CURRENT_TAGS=:systemd: SYSTEMD_WANTS=pelorix-printer-setup@.service
}

# until_true SECONDS COMMAND...
until_true() {
  local end=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.5
  done
}

unit_ran() { # unit_ran UNIT: started and done (RemainAfterExit)
  [ "$(prop "$1" ActiveState)" = active ] && [ "$(prop "$1" SubState)" = exited ]
}

unit_gone() { [ "$(prop "$1" ActiveState)" = inactive ]; }

queue_prints_to() { # queue_prints_to QUEUE URI: a raw queue for URI
  local got
  got="$(lpstat -v "$1" 2>&1)"
  [ "$got" = "device for $1: $2" ] || { echo "  $got"; return 1; }
  lpoptions -p "$1" | grep -q "printer-make-and-model='Local Raw Printer'" || { echo "  $(lpoptions -p "$1")"; return 1; }
}

has_consumer() { rabbitmqctl --quiet list_queues name consumers 2>/dev/null | grep -qE "^$1[[:space:]]+[1-9]"; }

printed_exactly() { # the fake printer got one job, with exactly the bytes of FILE
  local jobs=(/pelorix-test/printed/*.bin)
  if [ "${#jobs[@]}" -ne 1 ] || [ ! -e "${jobs[0]}" ]; then echo "  jobs: ${jobs[*]}"; return 1; fi
  cmp "$1" "${jobs[0]}"
}

refusal_lines() { journalctl -b -q -o cat -u "$1" | grep -c ' refused: ' || true; }

no_refusal_noted() { [ -z "$(ls /run/pelorix-printers 2>/dev/null)" ]; } # notes, not the lock

status_not_printable() { # status_not_printable URL ID: the agent's status shows 0fe6-811e refused
  PELORIX_REQUEST_URL="$1" pelorix-request "$2-main" status >/pelorix-test/status.json 2>&1 || return 1
  python3 - /pelorix-test/status.json <<'PY'
import json, sys
status = json.load(open(sys.argv[1]))
cups = [p.get("cups", {}) for p in status["peripherals"] if p["vendor_id"] == "0fe6" and p["product_id"] == "811e"]
ok = cups and cups[0].get("printable") is False and     "(serial B2) refused: queue 0fe6-811e prints to another printer" in cups[0].get("not_printable", "")
sys.exit(0 if ok else 1)
PY
}

plug_and_print() {
  local id url first second before reply t0=$SECONDS times=""
  id="$(conf_value PELORIX_PELORIX_ID)"
  url="$(conf_value PELORIX_CONNECTION_STRING)"
  first="$(setup_unit 1-1)"
  second="$(setup_unit 1-2)"

  echo "ACME Receipt A1" >/pelorix-test/usb-devices
  uevent add 1-1 9001
  until_true 30 unit_ran "$first"
  times+=" queue made $((SECONDS - t0)) s,"
  check "plugged in: systemd ran $first" unit_ran "$first"
  check "plugged in: a raw queue 0fe6-811e for the printer's URI" queue_prints_to 0fe6-811e "usb://ACME/Receipt?serial=A1"
  # The agent had the same event: it serves the printer's broker queue.
  until_true 15 has_consumer "$id-0fe6-811e"
  python3 -c 'import sys; sys.stdout.buffer.write(bytes(range(256)) + b"\x1b@\x1d!\x10Receipt\x00\n\x1bi")' \
    >/pelorix-test/job.bin
  reply="$(PELORIX_REQUEST_URL="$url" pelorix-request "$id-0fe6-811e" @/pelorix-test/job.bin 2>&1)"
  check "a job through the broker queue $id-0fe6-811e: OK" test "$reply" = OK
  [ "$reply" = OK ] || echo "  reply: $reply"
  check "the printer got the job's exact bytes" printed_exactly /pelorix-test/job.bin
  times+=" printed $((SECONDS - t0)) s,"

  # A second unit of the model, another serial number, plugged in beside it.
  before="$(lpstat -l -p 0fe6-811e; lpstat -v 0fe6-811e)"
  printf 'ACME Receipt A1\nACME Receipt B2\n' >/pelorix-test/usb-devices
  uevent add 1-2 9002
  until_true 30 unit_ran "$second"
  times+=" second unit refused $((SECONDS - t0)) s,"
  check "second unit: systemd ran $second" unit_ran "$second"
  check "second unit: the queue is left as it was" test "$before" = "$(lpstat -l -p 0fe6-811e; lpstat -v 0fe6-811e)"
  check "second unit: one journal line says it is refused" test "$(refusal_lines "$second")" -eq 1
  journalctl -b -q -o cat -u "$second" | grep ' refused: ' | sed 's/^/  | /'
  echo "  exposure: $(systemd-analyze security "$first" 2>/dev/null | grep -o 'exposure level for .*')"
  until_true 15 status_not_printable "$url" "$id"
  check "second unit: the agent's status shows the printer not printable, with the reason" \
    status_not_printable "$url" "$id"
  times+=" in the status $((SECONDS - t0)) s,"

  # Unplugged: the refusal goes with it, the queue stays.
  uevent remove 1-2 9003
  until_true 15 unit_gone "$second"
  check "second unit unplugged: its unit stopped" unit_gone "$second"
  check "second unit unplugged: the refusal forgotten" no_refusal_noted
  check "second unit unplugged: the queue stays" queue_prints_to 0fe6-811e "usb://ACME/Receipt?serial=A1"
  echo "  plug and print, seconds from the first event:$times unplugged $((SECONDS - t0)) s"
}

if [ "${1:-}" = --in-container ]; then
  # Only ever inside the container that --scratch boots: it powers off.
  if [ ! -f /pelorix-test/pelorix.deb ] || ! systemd-detect-virt --quiet --container; then
    echo "--in-container outside the test's container" >&2
    exit 1
  fi
  in_container >>/pelorix-test/result 2>&1
  echo "done" >>/pelorix-test/result
  systemctl poweroff --no-block
  exit 0
fi

# ---------------------------------------------------------------------------
# In a private mount namespace: make the copy, install, boot, report.
# ---------------------------------------------------------------------------
if [ "${1:-}" = --scratch ]; then
  deb="$2"
  core_sim="$3"
  top="$(mktemp -d "${TMPDIR:-/tmp}/pelorix-boot.XXXXXX")"
  # shellcheck disable=SC2317 # run by the trap
  cleanup() {
    umount -R "$top/root" 2>/dev/null
    umount "$top" 2>/dev/null
    rmdir "$top"
  }
  trap cleanup EXIT
  if ! err="$(mount -t tmpfs -o size=512m,mode=0700 pelorix-scratch "$top" 2>&1 &&
    mkdir "$top/upper" "$top/work" "$top/root" &&
    mount -t overlay pelorix-scratch -o "lowerdir=/,upperdir=$top/upper,workdir=$top/work" "$top/root" 2>&1)"; then
    echo "no overlay copy of /: $err"
    exit 77
  fi
  set -e
  root="$top/root"
  mountpoint -q "$root"
  mkdir -p "$root/pelorix-test"
  cp "$deb" "$root/pelorix-test/pelorix.deb"
  cp "$self" "$root/pelorix-test/systemd_boot_test.sh"
  cp "$core_sim" "$root/pelorix-test/core-sim"
  cp "$(dirname "$self")/send_uevent.py" "$root/pelorix-test/send_uevent.py"
  mount --rbind /dev "$root/dev"
  mount -t proc proc "$root/proc"
  if ! out="$(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin PELORIX_CORE_API_URL=http://127.0.0.1:8080/ \
    chroot "$root" dpkg --no-triggers -i /pelorix-test/pelorix.deb 2>&1)"; then
    echo "FAIL [dpkg -i]"
    echo "$out"
    exit 1
  fi
  umount "$root/proc"
  umount -R "$root/dev"
  # Plug and print. No udev in the container: the check sends the events
  # udev would. Its units are masked, since with /sys writable (below) a
  # udevd here would act on this machine's own devices.
  for unit in systemd-udevd.service systemd-udevd-control.socket systemd-udevd-kernel.socket \
    systemd-udev-trigger.service systemd-udev-settle.service systemd-sysctl.service; do
    ln -sf /dev/null "$root/etc/systemd/system/$unit"
  done
  # The printers' sysfs entries: two units of one model, serial numbers A1 and B2.
  for port in 1-1:A1 1-2:B2; do
    dev="$root/pelorix-test/sys/devices/pelorix-test/usb1/${port%:*}"
    mkdir -p "$dev/${port%:*}:1.0"
    echo 0fe6 >"$dev/idVendor"
    echo 811e >"$dev/idProduct"
    echo "${port#*:}" >"$dev/serial"
    echo ACME >"$dev/manufacturer"
    echo Receipt >"$dev/product"
    echo 07 >"$dev/${port%:*}:1.0/bInterfaceClass"
  done
  mkdir -p "$root/etc/systemd/system/pelorix-printer-setup@.service.d" "$root/pelorix-test/printed"
  cat >"$root/etc/systemd/system/pelorix-printer-setup@.service.d/test.conf" <<'EOF'
[Service]
Environment=PELORIX_SYSFS=/pelorix-test/sys PELORIX_URI_ATTEMPTS=5
EOF
  # In place of CUPS's usb backend (run as root, being mode 0744): lists the
  # printers in /pelorix-test/usb-devices ("MAKE MODEL SERIAL" a line) and
  # writes each job to /pelorix-test/printed/SERIAL-JOB.bin.
  rm -f "$root/usr/lib/cups/backend/usb"
  cat >"$root/usr/lib/cups/backend/usb" <<'EOF'
#!/bin/sh
if [ $# -eq 0 ]; then
  while read -r make model serial; do
    printf 'direct usb://%s/%s?serial=%s "%s %s" "%s %s" "MFG:%s;MDL:%s;SN:%s;" ""\n' \
      "$make" "$model" "$serial" "$make" "$model" "$make" "$model" "$make" "$model" "$serial"
  done </pelorix-test/usb-devices
  exit 0
fi
out="/pelorix-test/printed/${DEVICE_URI##*serial=}-$1"
if [ $# -ge 6 ]; then cat "$6"; else cat; fi >"$out.part" || exit 1
mv "$out.part" "$out.bin"
EOF
  chmod 0744 "$root/usr/lib/cups/backend/usb"
  : >"$top/udev-control"

  cat >"$root/etc/systemd/system/pelorix-check.target" <<'EOF'
[Unit]
Description=pelorix.service under test
Requires=pelorix-check.service
After=pelorix-check.service
EOF
  # The box's counterparts on the container's loopback: the core service
  # simulator and the distribution's RabbitMQ server.
  cat >"$root/etc/systemd/system/pelorix-check-core.service" <<'EOF'
[Unit]
Description=Core service simulator
Before=pelorix.service
[Service]
ExecStart=/pelorix-test/core-sim --listen 127.0.0.1:8080 --attach-after 1
EOF
  cat >"$root/etc/systemd/system/pelorix-check.service" <<'EOF'
[Unit]
Description=Checks of pelorix.service
Wants=pelorix-check-core.service rabbitmq-server.service pelorix.service
After=pelorix.service
[Service]
Type=oneshot
ExecStart=/bin/bash /pelorix-test/systemd_boot_test.sh --in-container
EOF
  set +e
  start=$SECONDS
  # Not registered with a machine manager (the host may run none); the
  # host's machine id is the container's too, so no journal linking.
  # Device units: systemd has them only with /sys writable, and listens to
  # udev's events only where udev's control socket is.
  SYSTEMD_NSPAWN_API_VFS_WRITABLE=1 timeout 240 systemd-nspawn --quiet --register=no --keep-unit \
    --link-journal=no --private-network --bind-ro="$top/udev-control:/run/udev/control" -D "$root" \
    --boot -- systemd.unit=pelorix-check.target >"$top/console.log" 2>&1
  rc=$?
  echo "  container ran $((SECONDS - start)) s (systemd-nspawn status $rc)"
  if ! grep -q '^done$' "$root/pelorix-test/result" 2>/dev/null; then
    echo "FAIL [container finished its checks]"
    [ -f "$root/pelorix-test/result" ] && cat "$root/pelorix-test/result"
    tail -40 "$top/console.log" | sed 's/^/  console| /'
    exit 1
  fi
  grep -v '^done$' "$root/pelorix-test/result"
  exit 0
fi

# ---------------------------------------------------------------------------
# The package, the prerequisites, the run.
# ---------------------------------------------------------------------------
[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root (dpkg, mounts, systemd-nspawn)"; exit 77; }
for p in systemd-nspawn unshare chroot dpkg-deb rabbitmq-server rabbitmqctl; do
  command -v "$p" >/dev/null || { echo "SKIP: $p missing"; exit 77; }
done
build="${PELORIX_BUILD_DIR:?PELORIX_BUILD_DIR must name the build tree}"
[ -x "$build/core-sim" ] || { echo "SKIP: no core-sim built"; exit 77; }
work="$(mktemp -d "${TMPDIR:-/tmp}/pelorix-boot-deb.XXXXXX")"
trap 'rm -rf "$work"' EXIT
deb="${PELORIX_DEB:-}"
if [ -z "$deb" ]; then
  [ -x "$build/pelorix" ] || { echo "SKIP: no agent built"; exit 77; }
  if ! (cd "$build" && cpack --config CPackConfig.cmake -B "$work/out") >"$work/cpack.log" 2>&1; then
    echo "FAIL: cpack"; cat "$work/cpack.log"; echo "0 passed, 1 failed"; exit 1
  fi
  deb="$(ls "$work"/out/pelorix_*.deb)"
fi
if [ "$(dpkg-deb -f "$deb" Architecture)" != "$(dpkg --print-architecture)" ]; then
  echo "SKIP: package for $(dpkg-deb -f "$deb" Architecture), machine $(dpkg --print-architecture)"
  exit 77
fi

# Without a service manager on the host, systemd-nspawn makes "supervisor"
# and "payload" cgroups below its own and leaves them behind, empty.
nspawn_cgroups() {
  find /sys/fs/cgroup -type d \( -name supervisor -o -name payload \) 2>/dev/null | sort
}
cgroups_before="$(nspawn_cgroups)"
if ! err="$(unshare -m true 2>&1)"; then
  echo "SKIP: no mount namespace: $err"
  exit 77
fi
out="$(unshare -m --propagation private bash "$self" --scratch "$deb" "$build/core-sim" 2>&1)"
rc=$?
echo "$out"
comm -13 <(echo "$cgroups_before") <(nspawn_cgroups) | while read -r d; do
  [ -d "$d" ] && find "$d" -depth -type d -exec rmdir {} + 2>/dev/null
done
[ $rc -eq 77 ] && { echo "SKIP: see above"; exit 77; }
passes="$(grep -c '^ok ' <<<"$out")"
failures="$(grep -c '^FAIL ' <<<"$out")"
[ "$passes" -gt 0 ] || [ "$failures" -gt 0 ] || failures=1
echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
