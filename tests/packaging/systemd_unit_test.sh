#!/usr/bin/env bash
# Checks pelorix.service and pelorix-printer-setup@.service (an instance of
# it) with `systemd-analyze verify` in a staged root that
# holds the system's own units and an executable at /usr/bin/pelorix (the
# agent when it has been built, else a placeholder: the check is about the
# unit). Any warning counts as a failure: systemd ignores a misspelt or
# invalid setting with a warning only, and the service would then run
# without it.
#
# Exit status 77 (skipped) without systemd-analyze.
set -uo pipefail

src="${PELORIX_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}"
build="${PELORIX_BUILD_DIR:-}"
command -v systemd-analyze >/dev/null || { echo "SKIP: systemd-analyze missing"; exit 77; }
[ -d /usr/lib/systemd/system ] || [ -d /lib/systemd/system ] || { echo "SKIP: no system units to stage"; exit 77; }

root="$(mktemp -d "${TMPDIR:-/tmp}/pelorix-unit.XXXXXX")"
trap 'rm -rf "$root"' EXIT
units="$root/usr/lib/systemd/system"
mkdir -p "$units" "$root/usr/bin" "$root/var/lib/pelorix"
for d in /lib/systemd/system /usr/lib/systemd/system; do
  [ -d "$d" ] && cp -an "$d/." "$units/"
done
cp "$src/packaging/systemd/pelorix.service" "$units/pelorix.service"
cp "$src/packaging/systemd/pelorix-printer-setup@.service" "$units/"
mkdir -p "$root/usr/sbin"
cp "$src/tools/printer-setup/pelorix-printer-setup" "$root/usr/sbin/"
if [ -n "$build" ] && [ -x "$build/pelorix" ]; then
  cp "$build/pelorix" "$root/usr/bin/pelorix"
else
  cp "$(type -P true)" "$root/usr/bin/pelorix"
fi

passes=0
failures=0
# The agent's unit, and the printer setup's template (checked as an instance;
# its manual page is in the package, not in the staged root).
for unit in pelorix.service pelorix-printer-setup@.service; do
  man=yes
  [ "$unit" = pelorix.service ] || man=no
  out="$(systemd-analyze verify --man="$man" --root="$root" "$units/$unit" 2>&1)"
  rc=$?
  # Noise of running without systemd as PID 1, not about the unit.
  # shellcheck disable=SC2016
  out="$(grep -vE 'Failed to read \$container|PR_SET_MM_ARG_START' <<<"$out" | sed '/^$/d')"
  if [ $rc -ne 0 ] || [ -n "$out" ]; then
    echo "FAIL: systemd-analyze verify $unit (status $rc):"
    echo "$out"
    failures=$((failures + 1))
  else
    echo "ok   [systemd-analyze verify $unit]"
    passes=$((passes + 1))
  fi
done
echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
