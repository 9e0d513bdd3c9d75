#!/usr/bin/env bash
# Builds the Debian package with CPack (or takes PELORIX_DEB) and checks what
# a box needs from it: the files and their modes, the control fields and
# maintainer scripts, stripped binaries of the package's architecture, what
# the maintainer scripts do when dpkg installs, upgrades and removes the
# package (deb_install_test.sh, as root) and, where lintian is installed, no
# lintian errors or warnings.
set -uo pipefail

build="${PELORIX_BUILD_DIR:?PELORIX_BUILD_DIR must name the build tree}"
for p in dpkg-deb cpack file; do
  command -v "$p" >/dev/null || { echo "SKIP: $p missing"; exit 77; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/pelorix-deb.XXXXXX")"
trap 'rm -rf "$work"' EXIT
deb="${PELORIX_DEB:-}"
if [ -z "$deb" ]; then
  if ! (cd "$build" && cpack --config CPackConfig.cmake -B "$work/out") >"$work/cpack.log" 2>&1; then
    echo "FAIL: cpack"; cat "$work/cpack.log"; echo "0 passed, 1 failed"; exit 1
  fi
  deb="$(ls "$work"/out/pelorix_*.deb)"
fi

passes=0
failures=0
check() { # check NAME COMMAND...
  local name="$1"; shift
  if "$@"; then passes=$((passes + 1)); echo "ok   [$name]"; else failures=$((failures + 1)); echo "FAIL [$name]"; fi
}

listing="$(dpkg-deb -c "$deb")"
has() { # has MODE PATH
  grep -qE "^$1 root/root +[0-9]+ [0-9-]+ [0-9:]+ \./$2\$" <<<"$listing" || { echo "  missing $1 $2"; return 1; }
}
expect_files=(
  "-rw-r--r--|usr/lib/systemd/system/pelorix.service"
  "-rw-r--r--|usr/lib/systemd/system/pelorix-printer-setup@.service"
  "-rw-r--r--|usr/lib/udev/rules.d/70-pelorix.rules"
  "-rw-r--r--|usr/lib/udev/rules.d/69-pelorix-cash-drawers.rules"
  "-rwxr-xr-x|usr/sbin/pelorix-printer-setup"
  "-rw-r--r--|usr/share/pelorix/env.default"
  "-rw-r--r--|usr/share/doc/pelorix/copyright"
  "-rw-r--r--|usr/share/doc/pelorix/changelog.Debian.gz"
  "-rw-r--r--|usr/share/man/man8/pelorix-printer-setup.8.gz"
)
binaries=()
if [ -x "$build/pelorix" ]; then
  expect_files+=("-rwxr-xr-x|usr/bin/pelorix" "-rw-r--r--|usr/share/man/man8/pelorix.8.gz")
  binaries+=(usr/bin/pelorix)
fi
if [ -x "$build/pelorix-usb-device" ]; then
  expect_files+=("-rwxr-xr-x|usr/libexec/pelorix/pelorix-usb-device")
  binaries+=(usr/libexec/pelorix/pelorix-usb-device)
fi
if [ -x "$build/pelorix-request" ]; then
  expect_files+=("-rwxr-xr-x|usr/bin/pelorix-request" "-rw-r--r--|usr/share/man/man1/pelorix-request.1.gz")
  binaries+=(usr/bin/pelorix-request)
fi
for f in "${expect_files[@]}"; do
  check "file ${f#*|}" has "${f%%|*}" "${f#*|}"
done
# Development tools stay out of the box's package.
lacks() { ! grep -qE "$1" <<<"$listing"; }
check "no simulator" lacks 'core-sim'
check "nothing outside /usr" lacks ' \./[^u]| \./u[^s]' 

arch="$(dpkg-deb -f "$deb" Architecture)"
depends="$(dpkg-deb -f "$deb" Depends)"
for dep in adduser bash cups-client usbutils; do
  check "depends on $dep" grep -qE "(^|, )$dep( |,|$)" <<<"$depends"
done
if [ ${#binaries[@]} -gt 0 ]; then
  # Generated from the binaries' libraries (dpkg-shlibdeps).
  check "library dependencies generated" grep -q "libc6" <<<"$depends"
fi

dpkg-deb -e "$deb" "$work/control"
for s in postinst prerm postrm; do
  check "$s executable" test -x "$work/control/$s"
  check "$s is valid sh" sh -n "$work/control/$s"
done

dpkg-deb -x "$deb" "$work/root"
case "$arch" in
  amd64) elf="x86-64" ;;
  arm64) elf="ARM aarch64" ;;
  *) elf="unknown" ;;
esac
for b in "${binaries[@]}"; do
  info="$(file -b "$work/root/$b")"
  check "$b is $arch" grep -q "$elf" <<<"$info"
  check "$b is stripped" grep -q ", stripped" <<<"$info"
  echo "  $b: $(stat -c %s "$work/root/$b") bytes"
done

# The maintainer scripts, run by dpkg in scratch copies of this system; only
# a package this machine can install (the scripts are the same on every
# architecture).
if [ "$arch" = "$(dpkg --print-architecture)" ]; then
  install_out="$(bash "$(dirname "$0")/deb_install_test.sh" "$deb" 2>&1)"
  install_rc=$?
  echo "$install_out"
  if [ $install_rc -eq 77 ]; then
    echo "skip [install]: $(head -1 <<<"$install_out")"
  elif [[ "$(tail -1 <<<"$install_out")" =~ ^([0-9]+)\ passed,\ ([0-9]+)\ failed$ ]]; then
    passes=$((passes + BASH_REMATCH[1]))
    failures=$((failures + BASH_REMATCH[2]))
    [ $install_rc -eq 0 ] || [ "${BASH_REMATCH[2]}" -gt 0 ] || failures=$((failures + 1))
  else
    echo "FAIL [install: no summary, status $install_rc]"
    failures=$((failures + 1))
  fi
else
  echo "skip [install]: package for $arch, machine $(dpkg --print-architecture)"
fi

if command -v lintian >/dev/null; then
  tags="$(lintian --no-tag-display-limit "$deb" 2>&1 | grep -E '^[EW]: ')"
  check "lintian: no errors or warnings" test -z "$tags"
  [ -n "$tags" ] && echo "$tags"
else
  echo "skip [lintian]: not installed"
fi

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
