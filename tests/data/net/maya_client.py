"""A Maya mocap device client: opening, command 1, the channel description, data frames.

  maya_client.py PORT   prints the description records as "record NUMBER NEXT KIND COUNT NAME",
                        then, once a data frame carries values, "item NUMBER V1 V2 ...", and
                        "closed" after an unknown command made the server hang up.
Every word is 32-bit big-endian, every value a big-endian float. Exits 0 on success.
"""
import socket
import struct
import sys
import time

MAGIC = struct.pack(">3I", 2, 4, 300)
WIDE_HEADER = 144
WIDE_RECORD = 96


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def command(sock, number, body=b""):
    sock.sendall(struct.pack(">2I", number, len(body)) + body)
    head = recv_exact(sock, 8)
    code, size = struct.unpack(">2I", head)
    if code != number:
        raise ValueError("reply to command %d carries %d" % (number, code))
    return recv_exact(sock, size)


def word(data, offset):
    return struct.unpack_from(">I", data, offset)[0]


def check_header(whole, records):
    fixed = {32: 524288, 36: 1, 40: records + 1, 52: 0xFFFFFFFF, 56: 1, 60: 0xFFFFFFFF,
             96: records + 1, 100: 200}
    for offset in range(8, WIDE_HEADER, 4):
        expected = fixed.get(offset, 0)
        if word(whole, offset) != expected:
            raise ValueError("header word at %d is %d" % (offset, word(whole, offset)))


def main(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=20)
    sock.sendall(MAGIC)
    if recv_exact(sock, 16) != struct.pack(">4I", 2, 8, 300, 0):
        print("bad opening reply")
        return 1
    if command(sock, 1, b"anything") != struct.pack(">I", 1):
        print("bad reply to command 1")
        return 1

    payload = command(sock, 4)
    whole = struct.pack(">2I", 4, len(payload)) + payload
    records = (len(whole) - WIDE_HEADER) // WIDE_RECORD
    check_header(whole, records)
    counts = []
    for r in range(records):
        at = WIDE_HEADER + r * WIDE_RECORD
        number, zero, none, following = struct.unpack_from(">4I", whole, at)
        name = whole[at + 16:at + 48].rstrip(b"\0").decode()
        kind, zero2, count = struct.unpack_from(">3I", whole, at + 48)
        if zero or zero2 or none != 0xFFFFFFFF or any(whole[at + 60:at + WIDE_RECORD]):
            print("record %d has a wrong fixed word" % number)
            return 1
        counts.append(count)
        print("record %d %d %d %d %s" % (number, following, kind, count, name))

    for _ in range(500):
        frame = command(sock, 5)
        if len(frame) + 8 != 4 * (sum(counts) + 2 * (records + 1)):
            print("frame of %d bytes" % len(frame))
            return 1
        items = []
        at = 0
        for _r in range(records):
            number, count = struct.unpack_from(">2I", frame, at)
            values = struct.unpack_from(">%df" % count, frame, at + 8)
            items.append((number, values))
            at += 8 + 4 * count
        if at != len(frame):
            print("frame has %d bytes left over" % (len(frame) - at))
            return 1
        if any(v != 0.0 for _n, values in items for v in values):
            for number, values in items:
                print("item %d %s" % (number, " ".join("%g" % v for v in values)))
            break
        time.sleep(0.01)
    else:
        print("no frame with values came")
        return 1

    sock.sendall(struct.pack(">2I", 3, 0))
    if sock.recv(1) == b"":
        print("closed")
    return 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1])))
