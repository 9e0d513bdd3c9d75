#!/usr/bin/env python3
"""A network receipt printer for tests: accepts raw (AppSocket) print jobs on
127.0.0.1 and stores each connection's bytes as OUTDIR/job-N.bin, written to
a temporary name first and renamed when the job has ended. Prints its port."""
import os
import socket
import sys

outdir = sys.argv[1]
srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
srv.bind(("127.0.0.1", 0))
srv.listen(8)
print(srv.getsockname()[1], flush=True)
n = 0
while True:
    conn, _ = srv.accept()
    data = bytearray()
    with conn:
        conn.settimeout(60)
        while True:
            try:
                chunk = conn.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            data += chunk
    if not data:
        continue  # a status probe, not a job
    n += 1
    tmp = os.path.join(outdir, ".job-%d.part" % n)
    with open(tmp, "wb") as f:
        f.write(data)
    os.rename(tmp, os.path.join(outdir, "job-%d.bin" % n))
