#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""journal_stand_in.py PROGRAM [ARGUMENT...]: runs PROGRAM with its stderr
connected to the journal's stream socket, as a service's is, and prints the
records PROGRAM sent to the journal's native socket: a line "KEY=VALUE" per
field (a newline in a value as \\n), a blank line after each record, then
"stream BYTES" (what PROGRAM wrote to stderr) and "status CODE".

Both sockets are stand-ins bound on a tmpfs over /run/systemd: it must run
in a mount namespace of its own (unshare --mount --propagation private),
which it checks against its parent's, so that the host's journal is never touched.
"""
import os
import select
import socket
import struct
import subprocess
import sys
import time

JOURNAL = "/run/systemd/journal"
BOUND_S = 60


def own_mount_namespace():
    """Not its starter's: unshare execs the script in the namespace it made.
    A starter's that cannot be read is in another user namespace, whose
    mounts this one could not change anyway."""
    try:
        theirs = os.readlink(f"/proc/{os.getppid()}/ns/mnt")
    except PermissionError:
        return True
    return os.readlink("/proc/self/ns/mnt") != theirs


def fields_of(datagram):
    """The native protocol: KEY=VALUE\\n, or KEY\\n, a 64-bit little-endian size, the bytes and \\n."""
    fields = []
    at = 0
    while at < len(datagram):
        end = datagram.index(b"\n", at)
        line = datagram[at:end]
        if b"=" in line:
            key, value = line.split(b"=", 1)
            at = end + 1
        else:
            key = line
            (size,) = struct.unpack_from("<Q", datagram, end + 1)
            value = datagram[end + 9:end + 9 + size]
            at = end + 9 + size + 1
        fields.append((key.decode(), value.decode(errors="replace")))
    return fields


def main():
    if not own_mount_namespace():
        sys.exit("journal_stand_in.py: not in a mount namespace of its own; run it under unshare --mount")
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run/systemd"], check=True)
    os.makedirs(JOURNAL)
    native = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    native.bind(JOURNAL + "/socket")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(JOURNAL + "/stdout")
    listener.listen(1)
    stderr = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    stderr.connect(JOURNAL + "/stdout")
    stream, _ = listener.accept()
    program = subprocess.Popen(sys.argv[1:], stderr=stderr.fileno())
    stderr.close()
    # Read while it runs: a full queue would hold up its sends.
    datagrams = []
    deadline = time.monotonic() + BOUND_S
    while program.poll() is None and time.monotonic() < deadline:
        if select.select([native], [], [], 0.05)[0]:
            datagrams.append(native.recv(1 << 20))
    if program.poll() is None:
        program.kill()
    status = program.wait()
    # A datagram is queued by the time its send returns: the rest are in.
    native.setblocking(False)
    while True:
        try:
            datagrams.append(native.recv(1 << 20))
        except BlockingIOError:
            break
    for datagram in datagrams:
        for key, value in fields_of(datagram):
            print(f"{key}={value}".replace("\n", "\\n"))
        print()
    # The program is gone, so its end of the stream is closed.
    written = b""
    while chunk := stream.recv(65536):
        written += chunk
    print(f"stream {len(written)}")
    print(f"status {status}")


if __name__ == "__main__":
    main()
