#!/usr/bin/python3
"""A raw HTTP peer for the server tests: sends bytes exactly as told, then prints what came back.

usage: raw_client.py PORT OP...
  open          open the main connection now, sending nothing
  idle:N        open N more connections that send nothing (held until the end)
  hold:N:HEX    open N more connections that each send these bytes (held until the end)
  flood:N:HEX   keep N more connections open that send these bytes, opening a new one for each
                that the server closes, until the end
  drip:N:HEX:MS open N more connections that each send these bytes, then one more byte every MS
                milliseconds until the end (one the server closes is let go)
  send:HEX      send these bytes on the main connection
  trickle:HEX:MS  send them one byte at a time, MS milliseconds apart
  sleep:MS      wait
  pace:N:MS     read the reply (after the ops) N bytes at a time, MS milliseconds apart
  close         close the main connection at once and stop
  load:N:T      N requests of GET /load over T threads, each its own connection; prints
                "statuses" and the count of each status seen
After the ops the reply is read until the server closes (10 s at most) and written to stdout.
Exit status: 0 when the server closed cleanly, 2 when it refused the connection, 3 on a reset,
4 on a time-out.
"""
import select
import socket
import sys
import threading
import time
from collections import Counter


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_all(s, pace=None):
    data = b""
    try:
        while True:
            if pace:
                time.sleep(pace[1] / 1000)
                chunk = s.recv(pace[0], socket.MSG_WAITALL)
            else:
                chunk = s.recv(65536)
            if not chunk:
                return data, 0
            data += chunk
    except ConnectionResetError:
        return data, 3
    except socket.timeout:
        return data, 4


def load(port, count, threads):
    seen = Counter()
    lock = threading.Lock()
    per_thread = count // threads

    def worker():
        for _ in range(per_thread):
            try:
                s = connect(port)
                s.sendall(b"GET /load HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                data, _ = read_all(s)
                s.close()
                status = data.split(b" ", 2)[1].decode() if data else "none"
            except OSError as e:
                status = type(e).__name__
            with lock:
                seen[status] += 1

    workers = [threading.Thread(target=worker) for _ in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    print(" ".join(f"{k}={v}" for k, v in sorted(seen.items())))


def flood(port, count, data, stop):
    """Holds count connections that sent data; one the server closes is opened again."""
    open_sockets = []
    while not stop.is_set():
        while len(open_sockets) < count:
            try:
                s = connect(port)
                s.sendall(data)
                open_sockets.append(s)
            except OSError:
                break
        readable = select.select(open_sockets, [], [], 0.05)[0] if open_sockets else []
        for s in readable:
            try:
                if s.recv(65536):
                    continue
            except OSError:
                pass
            s.close()
            open_sockets.remove(s)
    for s in open_sockets:
        s.close()


def drip(sockets, ms, stop):
    """Sends one byte more on each socket every ms milliseconds; drops those the server closed."""
    while not stop.wait(ms / 1000):
        for s in list(sockets):
            try:
                s.send(b"x")
            except OSError:
                sockets.remove(s)


def main():
    port = int(sys.argv[1])
    held = []
    stop = threading.Event()
    flooding = []
    try:
        return run_ops(port, held, stop, flooding)
    finally:
        stop.set()
        for t in flooding:
            t.join()


def run_ops(port, held, stop, flooding):
    main_socket = None
    pace = None
    for op in sys.argv[2:]:
        name, _, arg = op.partition(":")
        if name == "load":
            n, t = arg.split(":")
            load(port, int(n), int(t))
            return 0
        if name == "idle":
            held += [connect(port) for _ in range(int(arg))]
            continue
        if name == "hold":
            n, data = arg.split(":")
            for _ in range(int(n)):
                held.append(connect(port))
                held[-1].sendall(bytes.fromhex(data))
            continue
        if name == "drip":
            n, data, ms = arg.split(":")
            dripping = []
            for _ in range(int(n)):
                dripping.append(connect(port))
                dripping[-1].sendall(bytes.fromhex(data))
            held += dripping
            t = threading.Thread(target=drip, args=(dripping, int(ms), stop))
            t.start()
            flooding.append(t)
            continue
        if name == "flood":
            n, data = arg.split(":")
            t = threading.Thread(target=flood, args=(port, int(n), bytes.fromhex(data), stop))
            t.start()
            flooding.append(t)
            continue
        if name == "sleep":
            time.sleep(int(arg) / 1000)
            continue
        if name == "pace":
            n, ms = arg.split(":")
            pace = (int(n), int(ms))
            continue
        if main_socket is None:
            main_socket = connect(port)
        if name == "open":
            continue
        try:
            if name == "send":
                main_socket.sendall(bytes.fromhex(arg))
            elif name == "trickle":
                data, ms = arg.split(":")
                for b in bytes.fromhex(data):
                    # Stop once the server has answered, as a real client would.
                    if select.select([main_socket], [], [], 0)[0]:
                        break
                    main_socket.sendall(bytes([b]))
                    time.sleep(int(ms) / 1000)
            elif name == "close":
                main_socket.close()
                return 0
        except (BrokenPipeError, ConnectionResetError):
            break
    if main_socket is None:
        main_socket = connect(port)
    data, status = read_all(main_socket, pace)
    sys.stdout.buffer.write(data)
    return status


try:
    sys.exit(main())
except ConnectionRefusedError:
    sys.exit(2)
