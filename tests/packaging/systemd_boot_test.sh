#!/usr/bin/env bash
# Runs the packaged service under a real systemd: installs the Debian package
# with dpkg into a throw-away copy of this system (an overlay of / on a tmpfs,
# in a private mount namespace), boots that copy with systemd-nspawn and, from
# a check unit inside, sees that pelorix.service
#   - becomes active only through READY=1 (Type=notify) and keeps running,
#     sandbox and system call filter included, for several passes of its
#     main loop without a restart;
#   - pings the watchdog from its main loop;
#   - stops cleanly on "systemctl stop" (exit status 0, no timeout);
# and that lpr, the agent's spooler client, prints under the same sandbox.
# It reports the unit's exposure as systemd-analyze security scores it.
#
# The container has a network of its own (loopback only): the core service
# URL points at a closed port there, so the agent runs its offline passes.
#
# PELORIX_BUILD_DIR names the build tree (the package is built with CPack) or
# PELORIX_DEB the package. Exit status 77 (skipped) when not root, without
# systemd-nspawn, or when no such copy can be booted.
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
  local w1 w2
  w1="$(prop pelorix.service WatchdogTimestampMonotonic)"
  # Three passes of the main loop (one every 5 s), each with lsusb, a core
  # service probe, the system logger.
  sleep 16
  w2="$(prop pelorix.service WatchdogTimestampMonotonic)"
  check "watchdog pinged from the main loop" grew "$w1" "$w2"
  check "still running after three passes" is pelorix.service SubState running
  check "never restarted" is pelorix.service NRestarts 0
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
    journalctl --no-pager -b -u pelorix.service -u pelorix-lpr.service | tail -40 | sed 's/^/  | /'
  fi
}

if [ "${1:-}" = --in-container ]; then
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
  mkdir -p "$root/pelorix-test"
  cp "$deb" "$root/pelorix-test/pelorix.deb"
  cp "$self" "$root/pelorix-test/systemd_boot_test.sh"
  mount --rbind /dev "$root/dev"
  mount -t proc proc "$root/proc"
  if ! out="$(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin PELORIX_CORE_API_URL=http://127.0.0.1:9/api/ \
    chroot "$root" dpkg --no-triggers -i /pelorix-test/pelorix.deb 2>&1)"; then
    echo "FAIL [dpkg -i]"
    echo "$out"
    exit 1
  fi
  umount "$root/proc"
  umount -R "$root/dev"
  cat >"$root/etc/systemd/system/pelorix-check.target" <<'EOF'
[Unit]
Description=pelorix.service under test
Requires=pelorix-check.service
After=pelorix-check.service
EOF
  cat >"$root/etc/systemd/system/pelorix-check.service" <<'EOF'
[Unit]
Description=Checks of pelorix.service
Wants=pelorix.service
After=pelorix.service
[Service]
Type=oneshot
ExecStart=/bin/bash /pelorix-test/systemd_boot_test.sh --in-container
EOF
  set +e
  start=$SECONDS
  # Not registered with a machine manager (the host may run none); the
  # host's machine id is the container's too, so no journal linking.
  timeout 240 systemd-nspawn --quiet --register=no --keep-unit --link-journal=no \
    --private-network -D "$root" --boot -- systemd.unit=pelorix-check.target \
    >"$top/console.log" 2>&1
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
for p in systemd-nspawn unshare chroot dpkg-deb; do
  command -v "$p" >/dev/null || { echo "SKIP: $p missing"; exit 77; }
done
work="$(mktemp -d "${TMPDIR:-/tmp}/pelorix-boot-deb.XXXXXX")"
trap 'rm -rf "$work"' EXIT
deb="${PELORIX_DEB:-}"
if [ -z "$deb" ]; then
  build="${PELORIX_BUILD_DIR:?PELORIX_BUILD_DIR or PELORIX_DEB must be set}"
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
out="$(unshare -m --propagation private bash "$self" --scratch "$deb" 2>&1)"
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
