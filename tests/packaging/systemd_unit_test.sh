#!/usr/bin/env bash
# Checks pelorix.service with `systemd-analyze verify` in a staged root that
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
if [ -n "$build" ] && [ -x "$build/pelorix" ]; then
  cp "$build/pelorix" "$root/usr/bin/pelorix"
else
  cp "$(type -P true)" "$root/usr/bin/pelorix"
fi

out="$(systemd-analyze verify --root="$root" "$units/pelorix.service" 2>&1)"
rc=$?
# Noise of running without systemd as PID 1, not about the unit.
# shellcheck disable=SC2016
out="$(grep -vE 'Failed to read \$container|PR_SET_MM_ARG_START' <<<"$out" | sed '/^$/d')"
if [ $rc -ne 0 ] || [ -n "$out" ]; then
  echo "FAIL: systemd-analyze verify (status $rc):"
  echo "$out"
  echo "0 passed, 1 failed"
  exit 1
fi
echo "ok   [systemd-analyze verify pelorix.service]"
echo "1 passed, 0 failed"
