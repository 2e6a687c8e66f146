"""Peer of the length-prefixed links: 4-byte big-endian length, then the payload.

  framed_peer.py client PORT   sends the sample messages to an echo server, split and coalesced
                               across TCP writes, and checks that each comes back whole, in order
  framed_peer.py server MODE   listens on loopback, prints its port, serves one connection:
                               sample  sends the sample messages split and coalesced, then echoes
                                       one message back
                               cut     announces 10 bytes, sends 3 and closes
                               huge    announces 4294967295 bytes and waits for the close
Prints "ok" (or "closed") and exits 0 on success; anything else is a failure.
"""
import socket
import struct
import sys
import time

SIZES = [0, 5, 256, 65536, 1, 100000, 3, 300000]


def sample(index, size):
    if size == 5:
        return b"hello"
    return bytes((index * 7 + j) % 251 for j in range(size))


def frame(payload):
    return struct.pack(">I", len(payload)) + payload


def messages():
    return [sample(i, n) for i, n in enumerate(SIZES)]


def send_split_and_coalesced(sock, payloads):
    wire = [frame(p) for p in payloads]
    # The first three go out in one write, the rest a few bytes at a time, with pauses so that
    # the receiver sees the pieces arrive separately.
    sock.sendall(b"".join(wire[:3]))
    for message in wire[3:]:
        for start in (0, 1, 3):
            sock.sendall(message[start:start + {0: 1, 1: 2, 3: 3}[start]])
            time.sleep(0.01)
        rest = message[6:]
        step = max(1, len(rest) // 3)
        for start in range(0, len(rest), step):
            sock.sendall(rest[start:start + step])
            time.sleep(0.005)


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("peer closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def recv_message(sock):
    (n,) = struct.unpack(">I", recv_exact(sock, 4))
    return recv_exact(sock, n)


def run_client(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=20)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    payloads = messages()
    send_split_and_coalesced(sock, payloads)
    for i, expected in enumerate(payloads):
        got = recv_message(sock)
        if got != expected:
            print("message %d differs: %d bytes, expected %d" % (i, len(got), len(expected)))
            return 1
    print("ok")
    return 0


def run_server(mode):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(20)
    print(listener.getsockname()[1], flush=True)
    conn, _ = listener.accept()
    conn.settimeout(20)
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if mode == "sample":
        send_split_and_coalesced(conn, messages())
        conn.sendall(frame(recv_message(conn)))
        print("ok")
    elif mode == "cut":
        conn.sendall(struct.pack(">I", 10) + b"abc")
        conn.close()
        print("ok")
    elif mode == "huge":
        conn.sendall(b"\xff\xff\xff\xff")
        if conn.recv(1) == b"":
            print("closed")
    else:
        return 2
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "client":
        sys.exit(run_client(int(sys.argv[2])))
    sys.exit(run_server(sys.argv[2]))
