#!/usr/bin/env python3
"""A TCP proxy on loopback between the launcher and nginx, for the benches.

proxy.py UPSTREAM-PORT PORT-FILE LOG [DROP-EVERY]

Listens on a free port of 127.0.0.1 (written into PORT-FILE once it listens) and forwards
every connection to UPSTREAM-PORT (TLS passes through). With DROP-EVERY, a connection ends
once that many bytes went from the server to the client: a link that breaks every so often.
The bytes going to the client are counted per connection in 100 ms windows; on SIGTERM the
counts go to LOG, one line per window that saw bytes: "connection window bytes", windows
numbered from the proxy's start. A byte counts once the proxy's small send buffer took it: it
has all but reached the client's socket, so the client's receive window holds back what is
counted.
"""
import os
import signal
import socket
import sys
import threading
import time

WINDOW = 0.1
SEND_BUFFER = 64 * 1024

upstream_port, port_file, log_path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
drop_every = int(sys.argv[4]) if len(sys.argv) > 4 else 0
start = time.monotonic()
lock = threading.Lock()
counts = {}  # (connection, window) -> bytes


def pump(source, sink, connection):
    carried = 0
    try:
        while not drop_every or carried < drop_every:
            wanted = 65536 if connection is None or not drop_every else drop_every - carried
            data = source.recv(min(65536, wanted))
            if not data:
                break
            sink.sendall(data)
            if connection is not None:
                carried += len(data)
                window = int((time.monotonic() - start) / WINDOW)
                with lock:
                    key = (connection, window)
                    counts[key] = counts.get(key, 0) + len(data)
    except OSError:
        pass
    # What was carried still goes out, then the connection ends both ways.
    for end in (source, sink):
        try:
            end.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve(client, connection):
    # A small send buffer towards the client: what the proxy counts has all but reached the
    # client's socket, not piled up in ours (a few MiB on loopback once tuned up).
    client.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, SEND_BUFFER)
    try:
        server = socket.create_connection(("127.0.0.1", upstream_port))
    except OSError:
        client.close()
        return
    threading.Thread(target=pump, args=(client, server, None), daemon=True).start()
    pump(server, client, connection)


def write_log(*_):
    with lock, open(log_path, "w") as log:
        for (connection, window), size in sorted(counts.items()):
            log.write(f"{connection} {window} {size}\n")
    sys.exit(0)


signal.signal(signal.SIGTERM, write_log)
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(16)
with open(port_file + ".new", "w") as out:
    out.write(f"{listener.getsockname()[1]}\n")
# Renamed into place: the port file appears whole.
os.rename(port_file + ".new", port_file)
connection = 0
while True:
    client, _ = listener.accept()
    connection += 1
    threading.Thread(target=serve, args=(client, connection), daemon=True).start()
