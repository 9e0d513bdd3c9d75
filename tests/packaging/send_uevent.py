#!/usr/bin/env python3
"""Sends one device event in udev's own format to udev's multicast group on
the device-event netlink socket of this network namespace, as udev does once
its rules have run, so that udev's listeners (the service manager, the
agent) take it for a real one. Needs CAP_NET_ADMIN.

    send_uevent.py KEY=VALUE...

The properties are sent in the given order; ACTION, DEVPATH, SUBSYSTEM and
SEQNUM are required by the listeners. TAGS (":a:b:") fills the header's tag
filter, which the service manager's listener matches in the kernel."""
import socket
import struct
import sys

UDEV_GROUP = 2
NETLINK_KOBJECT_UEVENT = 15


def murmur2(data, seed=0):
    """MurmurHash2, 32 bits, as udev hashes subsystems and tags."""
    m, r = 0x5BD1E995, 24
    h = (seed ^ len(data)) & 0xFFFFFFFF
    i = 0
    while len(data) - i >= 4:
        k = int.from_bytes(data[i:i + 4], "little")
        k = (k * m) & 0xFFFFFFFF
        k ^= k >> r
        k = (k * m) & 0xFFFFFFFF
        h = (h * m) & 0xFFFFFFFF
        h ^= k
        i += 4
    rest = data[i:]
    if len(rest) == 3:
        h ^= rest[2] << 16
    if len(rest) >= 2:
        h ^= rest[1] << 8
    if len(rest) >= 1:
        h ^= rest[0]
        h = (h * m) & 0xFFFFFFFF
    h ^= h >> 13
    h = (h * m) & 0xFFFFFFFF
    h ^= h >> 15
    return h


def bloom64(text):
    h = murmur2(text.encode())
    bits = 0
    for shift in (0, 6, 12, 18):
        bits |= 1 << ((h >> shift) & 63)
    return bits


def main(args):
    props = [a.split("=", 1) for a in args]
    if any(len(p) != 2 for p in props):
        sys.exit("usage: send_uevent.py KEY=VALUE...")
    env = dict(props)
    block = b"".join(k.encode() + b"=" + v.encode() + b"\0" for k, v in props)
    tags = 0
    for tag in env.get("TAGS", "").split(":"):
        if tag:
            tags |= bloom64(tag)
    subsystem = env.get("SUBSYSTEM", "")
    devtype = env.get("DEVTYPE", "")
    header = b"libudev\0" + struct.pack(
        ">I", 0xFEEDCAFE) + struct.pack("=III", 40, 40, len(block)) + struct.pack(
            ">IIII", murmur2(subsystem.encode()) if subsystem else 0,
            murmur2(devtype.encode()) if devtype else 0, tags >> 32, tags & 0xFFFFFFFF)
    s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_KOBJECT_UEVENT)
    s.sendto(header + block, (0, UDEV_GROUP))


if __name__ == "__main__":
    main(sys.argv[1:])
