#!/usr/bin/env bash
# Runs the packaged udev rules through udev's own rule engine (`udevadm test`)
# against USB devices laid out in a private, fake sysfs: a mount namespace
# with tmpfs over /sys, /run and /etc/udev/rules.d, so the machine's real
# devices and udev database are never touched.
#
# Exit status 77 (skipped) where mount namespaces or udevadm are unavailable.
set -uo pipefail

src="${PELORIX_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}"
rules_dir="$src/packaging/udev"

if [ -z "${PELORIX_UDEV_NS:-}" ]; then
  command -v udevadm >/dev/null || { echo "SKIP: udevadm missing"; exit 77; }
  command -v unshare >/dev/null || { echo "SKIP: unshare missing"; exit 77; }
  unshare -m true 2>/dev/null || { echo "SKIP: no mount namespaces here"; exit 77; }
  PELORIX_UDEV_NS=1 exec unshare -m bash "$0" "$@"
fi

set -e
mount --make-rprivate / 2>/dev/null || true
mount -t tmpfs pelorix-sys /sys
mount -t tmpfs pelorix-run /run
mount -t tmpfs pelorix-rules /etc/udev/rules.d
set +e

# sd-device refuses a /sys that is not sysfs unless told otherwise.
export SYSTEMD_DEVICE_VERIFY_SYSFS=0
hub=/sys/devices/pci0000:00/0000:00:14.0/usb1

reset_world() {
  rm -rf /sys/* /run/udev /etc/udev/rules.d/*
  mkdir -p /sys/bus/usb /run/udev "$hub"
  cp "$rules_dir"/*.rules /etc/udev/rules.d/
}

# mkdev PORT VID PID CLASS [MANUFACTURER [PRODUCT]]: a USB device with one
# interface of CLASS (two hex digits). Prints the interface's syspath.
mkdev() {
  local port="$1" vid="$2" pid="$3" class="$4"
  local d="$hub/$port" i="$hub/$port/$port:1.0"
  mkdir -p "$i"
  ln -s ../../../../bus/usb "$d/subsystem"
  ln -s ../../../../../bus/usb "$i/subsystem"
  local kprod
  kprod="$(printf '%x/%x/100' "0x$vid" "0x$pid")"
  printf 'DEVTYPE=usb_device\nDEVNAME=bus/usb/001/00%s\nMAJOR=189\nMINOR=5\nPRODUCT=%s\nTYPE=0/0/0\n' "${port#1-}" "$kprod" >"$d/uevent"
  printf '%s\n' "$vid" >"$d/idVendor"
  printf '%s\n' "$pid" >"$d/idProduct"
  [ $# -ge 5 ] && printf '%s\n' "$5" >"$d/manufacturer"
  [ $# -ge 6 ] && printf '%s\n' "$6" >"$d/product"
  printf 'DEVTYPE=usb_interface\nPRODUCT=%s\nTYPE=0/0/0\nINTERFACE=%d/1/2\nMODALIAS=usb:v%sp%sd0100dc00dsc00dp00ic%sisc01ip02in00\n' \
    "$kprod" "$((16#$class))" "${vid^^}" "${pid^^}" "$class" >"$i/uevent"
  printf '%s\n' "$class" >"$i/bInterfaceClass"
  printf '%s\n' "$i"
}

# The device leaves sysfs: its attribute files are gone, its uevent stays
# (udevadm test needs the directory to build the event).
unplug() {
  local i="$1" d
  d="$(dirname "$i")"
  rm -f "$d/idVendor" "$d/idProduct" "$d/manufacturer" "$d/product" "$i/bInterfaceClass"
}

# udev_event ACTION SYSPATH: the event's properties after the rules ran.
udev_event() {
  udevadm test --action="$1" "$2" 2>/dev/null | sed -n '/^DEVPATH=/,$p' | grep -E '^[A-Za-z_.]+='
}

failures=0
passes=0
# expect NAME PROPS [KEY=VALUE | !KEY (unset) | ~KEY (unset or empty)]...
expect() {
  local name="$1" props="$2"; shift 2
  local want ok=1
  for want in "$@"; do
    if [[ "$want" == "~"* ]]; then
      if grep -q "^${want#"~"}=." <<<"$props"; then
        echo "FAIL [$name]: ${want#"~"} should be empty, got: $(grep "^${want#"~"}=" <<<"$props")"; ok=0
      fi
    elif [[ "$want" == !* ]]; then
      if grep -q "^${want#!}=" <<<"$props"; then
        echo "FAIL [$name]: ${want#!} should be unset, got: $(grep "^${want#!}=" <<<"$props")"; ok=0
      fi
    elif ! grep -qxF -- "$want" <<<"$props"; then
      echo "FAIL [$name]: want $want, got: $(grep "^${want%%=*}=" <<<"$props" || echo '(unset)')"; ok=0
    fi
  done
  if [ $ok -eq 1 ]; then passes=$((passes + 1)); echo "ok   [$name]"; else failures=$((failures + 1)); fi
}

drawer_list() {
  printf 'SUBSYSTEM=="usb", ACTION!="remove", ATTRS{idVendor}=="%s", ATTRS{idProduct}=="%s", ENV{PELORIX_CASH_DRAWER}="1"\n' "$1" "$2" \
    >/etc/udev/rules.d/69-pelorix-cash-drawers.rules
}

# --- receipt printer: add, then remove from the stored entry
reset_world
p="$(mkdev 1-1 04b8 0e15 07 'Seiko Epson' 'TM-T20II Receipt')"
expect "printer add" "$(udev_event add "$p")" \
  DEVICETYPE=LP VENDORID=04b8 PRODUCTID=0e15 "MANUFACTURER=Seiko Epson" "PRODUCT=TM-T20II Receipt" \
  TAGS=:systemd: CURRENT_TAGS=:systemd: SYSTEMD_WANTS=pelorix-printer-setup@.service
# A change (postinst's trigger, a technician's) asks for the queue too.
expect "printer change" "$(udev_event change "$p")" DEVICETYPE=LP SYSTEMD_WANTS=pelorix-printer-setup@.service
unplug "$p"
expect "printer remove" "$(udev_event remove "$p")" \
  ACTION=remove DEVICETYPE=LP VENDORID=04b8 PRODUCTID=0e15 "MANUFACTURER=Seiko Epson" "PRODUCT=TM-T20II Receipt"

# --- ids keep their leading zeros and lower case, as lsusb prints them
reset_world
p="$(mkdev 1-2 0fe6 811e 07 ACME Printer)"
expect "leading zeros" "$(udev_event add "$p")" DEVICETYPE=LP VENDORID=0fe6 PRODUCTID=811e MANUFACTURER=ACME PRODUCT=Printer

# --- a printer without strings: empty names, never the kernel's "vid/pid/rel" PRODUCT
reset_world
p="$(mkdev 1-3 0416 5011 07)"
expect "no strings" "$(udev_event add "$p")" DEVICETYPE=LP VENDORID=0416 PRODUCTID=5011 '~MANUFACTURER' '~PRODUCT'
unplug "$p"
expect "no strings remove" "$(udev_event remove "$p")" DEVICETYPE=LP VENDORID=0416 '~PRODUCT'

# --- rules installed while the printer was plugged in, never triggered: the
# remove event still says LP (from the kernel's INTERFACE property)
reset_world
p="$(mkdev 1-4 04b8 0e15 07 EPSON TM)"
unplug "$p"
expect "remove without stored entry" "$(udev_event remove "$p")" DEVICETYPE=LP

# --- HID: only listed cash drawers are marked
reset_world
p="$(mkdev 1-5 046d c31c 03 Logitech Keyboard)"
expect "unlisted HID device" "$(udev_event add "$p")" '!DEVICETYPE' '!VENDORID' '!MANUFACTURER'
reset_world
drawer_list 0dd4 023b
p="$(mkdev 1-6 0dd4 023b 03 CUSTOM Drawer)"
expect "listed cash drawer add" "$(udev_event add "$p")" DEVICETYPE=HID VENDORID=0dd4 PRODUCTID=023b MANUFACTURER=CUSTOM PRODUCT=Drawer \
  '!SYSTEMD_WANTS'
unplug "$p"
expect "listed cash drawer remove" "$(udev_event remove "$p")" DEVICETYPE=HID VENDORID=0dd4 PRODUCTID=023b PRODUCT=Drawer
reset_world
drawer_list 0dd4 023b
p="$(mkdev 1-7 0dd4 023c 03 CUSTOM Other)"
expect "other product of a listed vendor" "$(udev_event add "$p")" '!DEVICETYPE'

# --- the drawer's USB device node is opened by the agent (group plugdev)
reset_world
drawer_list 0dd4 023b
p="$(mkdev 1-8 0dd4 023b 03 CUSTOM Drawer)"
log="$(udevadm test --action=add "$(dirname "$p")" 2>&1)"
plugdev_gid="$(getent group plugdev | cut -d: -f3)"
if [ -n "$plugdev_gid" ] && grep -qE "70-pelorix.rules:[0-9]+ GROUP $plugdev_gid\$" <<<"$log" &&
   grep -qE '70-pelorix.rules:[0-9]+ MODE 0660$' <<<"$log"; then
  passes=$((passes + 1)); echo "ok   [drawer device node group]"
else
  failures=$((failures + 1)); echo "FAIL [drawer device node group]: no plugdev/0660 assignment in udevadm's trace"
fi

# --- other classes and the whole-device events are left alone
reset_world
p="$(mkdev 1-9 0781 5567 08 SanDisk Cruzer)"
expect "mass storage" "$(udev_event add "$p")" '!DEVICETYPE' PRODUCT=781/5567/100 '!SYSTEMD_WANTS'
reset_world
p="$(mkdev 1-10 04b8 0e15 07 EPSON TM)"
expect "printer's usb_device event" "$(udev_event add "$(dirname "$p")")" '!DEVICETYPE' '!VENDORID'

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
