#!/usr/bin/env bash
# Installs the Debian package with dpkg, for real, in throw-away copies of this
# system, and checks what its maintainer scripts do there:
#   - links planted in the state directory by the service account (a symbolic
#     link to a file of root's under each name the scripts ever used, a hard
#     link for the agent's own file) are never followed: after a first
#     configure and after an upgrade the link targets are unchanged and the
#     real files are pelorix's, mode 0600;
#   - install, remove, install again leaves the service enabled, not masked;
#     a technician's mask survives an upgrade.
#
# Each case runs in its own copy: an overlay of / on a tmpfs, in a private
# mount namespace, entered with chroot. Nothing of the host changes.
#
#   deb_install_test.sh PACKAGE.deb
#
# Exit status 77 (skipped) when not root, or when no such copy can be made.
set -uo pipefail

self="$(realpath "$0")"
url="https://core.example.test/api/"
state=/var/lib/pelorix
target=/etc/pelorix-target

# ---------------------------------------------------------------------------
# Inside a scratch root: one case, reported as "ok   [...]" / "FAIL [...]".
# ---------------------------------------------------------------------------
check() { # check NAME COMMAND...
  local name="$1"; shift
  if "$@"; then echo "ok   [$name]"; else echo "FAIL [$name]"; fi
}

indent() { sed 's/^/  /'; }

dpkg_run() { # dpkg_run ARGS...: dpkg, its output shown only when it fails
  local out
  # Triggers of other packages (man-db) are not what is tested here.
  if ! out="$(PELORIX_CORE_API_URL="$url" dpkg --no-triggers "$@" 2>&1)"; then
    echo "FAIL [dpkg $*]"
    indent <<<"$out"
    return 1
  fi
}

as_pelorix() {
  setpriv --reuid=pelorix --regid=pelorix --clear-groups -- "$@"
}

describe() { # owner, mode and content of a path, never following a link
  if [ -L "$1" ]; then
    echo "link -> $(readlink "$1")"
  else
    stat -c '%U:%G %a %h' "$1" && sha256sum <"$1"
  fi
}

unchanged() { # PATH BEFORE: describe PATH still gives BEFORE
  local now
  now="$(describe "$1")"
  [ "$now" = "$2" ] || { echo "  $1 was: $2"; echo "  $1 now: $now"; return 1; }
}

is_private_regular() { # PATH: a regular file of pelorix's, mode 0600
  if [ -L "$1" ] || [ ! -f "$1" ] || [ "$(stat -c '%U:%G %a %h' "$1")" != "pelorix:pelorix 600 1" ]; then
    echo "  $1: $(ls -la "$1" 2>&1)"
    return 1
  fi
}

only_names() { # DIR NAME...: the directory holds exactly these entries
  local dir="$1"; shift
  local have want
  have="$(cd "$dir" && find . -mindepth 1 -maxdepth 1 -printf '%f\n' | sort)"
  want="$(printf '%s\n' "$@" | sort -u)"
  [ "$have" = "$want" ] || { echo "  $dir holds: $(echo "$have" | tr '\n' ' ')"; return 1; }
}

# planted NAME KIND WHEN: the service account has put a link named NAME
# (KIND: symlink or hardlink) to a root-owned file into its state directory,
# before a first configure (WHEN=fresh: the package was removed, not purged,
# so account and directory stay) or before an upgrade (WHEN=upgrade).
case_planted() {
  local name="$1" kind="$2" when="$3" label="$1 as $2, $3"
  dpkg_run -i /pelorix-test/pelorix.deb || return
  [ "$when" = fresh ] && { dpkg_run -r pelorix || return; }

  printf 'root:only\n' >"$target"
  chown root:root "$target"
  chmod 0644 "$target"

  # The settings go, so that the first configure writes new ones; the agent's
  # file is left by someone else (root, world-readable) for postinst to fix.
  rm -f "$state/.env"
  printf 'PELORIX_BOX_ID=42\n' >"$state/pelorix.conf"
  chmod 0644 "$state/pelorix.conf"
  rm -f "${state:?}/$name"
  case "$kind" in
    symlink) as_pelorix ln -s "$target" "$state/$name" ;;
    # fs.protected_hardlinks keeps the account itself from making this one;
    # a box with it turned off would not.
    hardlink) ln "$target" "$state/$name" ;;
  esac
  local before
  before="$(describe "$target")"

  dpkg_run -i /pelorix-test/pelorix.deb || return

  check "$label: link target unchanged" unchanged "$target" "$before"
  if [ "$name" = .env ]; then
    check "$label: planted link left in place" [ -L "$state/.env" ]
  else
    check "$label: .env is pelorix's, 0600" is_private_regular "$state/.env"
    check "$label: .env holds the installer's URL" grep -qx "PELORIX_CORE_API_URL=$url" "$state/.env"
  fi
  if [ "$name" != pelorix.conf ]; then
    check "$label: pelorix.conf is pelorix's, 0600" is_private_regular "$state/pelorix.conf"
  fi
  check "$label: no temporary files left" only_names "$state" .env pelorix.conf "$name"
}

# install, remove, install: the mask that removal puts on the unit goes.
case_reinstall() {
  local label="install, remove, install"
  dpkg_run -i /pelorix-test/pelorix.deb || return
  check "$label: enabled after install" [ "$(systemctl is-enabled pelorix.service 2>&1)" = enabled ]
  dpkg_run -r pelorix || return
  check "$label: masked after remove" [ "$(systemctl is-enabled pelorix.service 2>&1)" = masked ]
  dpkg_run -i /pelorix-test/pelorix.deb || return
  check "$label: enabled, not masked" [ "$(systemctl is-enabled pelorix.service 2>&1)" = enabled ]
}

# A technician's own mask is not the package's to lift.
case_admin_mask() {
  local label="technician's mask, upgrade"
  dpkg_run -i /pelorix-test/pelorix.deb || return
  systemctl mask pelorix.service >/dev/null 2>&1
  dpkg_run -i /pelorix-test/pelorix.deb || return
  check "$label: still masked" [ "$(systemctl is-enabled pelorix.service 2>&1)" = masked ]
}

case_probe() {
  dpkg --version >/dev/null && setpriv --version >/dev/null && echo "scratch root works"
}

if [ "${1:-}" = --in-root ]; then
  shift
  # Only ever inside the scratch root that --scratch made.
  [ -f /pelorix-test/pelorix.deb ] || { echo "FAIL [--in-root outside a scratch root]"; exit 1; }
  "case_$1" "${@:2}"
  exit 0
fi

# ---------------------------------------------------------------------------
# In a private mount namespace: make the scratch root and run one case in it.
# ---------------------------------------------------------------------------
if [ "${1:-}" = --scratch ]; then
  shift
  deb="$1"; shift
  set -e
  top="$(mktemp -d "${TMPDIR:-/tmp}/pelorix-root.XXXXXX")"
  mount -t tmpfs -o size=512m,mode=0700 pelorix-scratch "$top"
  mkdir "$top/upper" "$top/work" "$top/root"
  mount -t overlay pelorix-scratch -o "lowerdir=/,upperdir=$top/upper,workdir=$top/work" "$top/root"
  mount --rbind /dev "$top/root/dev"
  mount -t proc proc "$top/root/proc"
  mkdir -p "$top/root/pelorix-test"
  cp "$deb" "$top/root/pelorix-test/pelorix.deb"
  cp "$self" "$top/root/pelorix-test/deb_install_test.sh"
  set +e
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    chroot "$top/root" bash /pelorix-test/deb_install_test.sh --in-root "$@"
  rc=$?
  umount -R "$top/root"
  umount "$top"
  rmdir "$top"
  exit $rc
fi

# ---------------------------------------------------------------------------
# The cases.
# ---------------------------------------------------------------------------
deb="$(realpath "${1:?usage: deb_install_test.sh PACKAGE.deb}")"
[ "$(id -u)" -eq 0 ] || { echo "SKIP: dpkg -i needs root"; exit 77; }
for p in unshare chroot dpkg setpriv systemctl; do
  command -v "$p" >/dev/null || { echo "SKIP: $p missing"; exit 77; }
done
probe="$(unshare -m --propagation private bash "$self" --scratch "$deb" probe 2>&1)"
if [ "$probe" != "scratch root works" ]; then
  echo "SKIP: no scratch root (overlay of / in a mount namespace):"
  indent <<<"$probe"
  exit 77
fi

cases=(
  "planted pelorix.conf symlink fresh"
  "planted pelorix.conf symlink upgrade"
  "planted pelorix.conf hardlink upgrade"
  "planted .env symlink fresh"
  "planted .env symlink upgrade"
  "planted .env.new symlink fresh"
  "planted .env.new symlink upgrade"
  "planted .env.tmp symlink fresh"
  "planted .env.tmp symlink upgrade"
  "reinstall"
  "admin_mask"
)
passes=0
failures=0
for c in "${cases[@]}"; do
  # shellcheck disable=SC2086 # the case's words are its arguments
  out="$(unshare -m --propagation private bash "$self" --scratch "$deb" $c 2>&1)"
  echo "$out"
  ok="$(grep -c '^ok ' <<<"$out")"
  failed="$(grep -c '^FAIL ' <<<"$out")"
  # A case that reports nothing has failed too.
  if [ "$ok" -eq 0 ] && [ "$failed" -eq 0 ]; then
    echo "FAIL [$c: no result]"
    failed=1
  fi
  passes=$((passes + ok))
  failures=$((failures + failed))
done
echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
