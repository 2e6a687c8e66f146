"""Client of the device data streams: 4-byte big-endian length, then the payload.

  stream_client.py PORT KIND VALUES COUNT [REQUEST]
KIND is configurable, preview, sensor, raw (binary frames) or state (state messages). Reads the
service description, sends REQUEST (if given) as one framed message, prints "joined", then
reads COUNT messages and prints one line for each:
  text <payload>            an XML message (description, channel definition, XML state),
                            line feeds written as \\n and backslashes as \\\\
  frame K:V,V,...|K:V,...   a binary frame: each record's key and values (float32 or int16,
                            little-endian), VALUES values per record
  state CODE                a binary state message (int32, little-endian)
  closed                    the server ended the connection
"""
import socket
import struct
import sys

from framed import escape, recv_message, send_message


def decode_frame(kind, values, payload):
    records = []
    at = 0
    value_format = "<%dh" % values if kind == "raw" else "<%df" % values
    value_size = struct.calcsize(value_format)
    while at < len(payload):
        (key,) = struct.unpack_from("<i", payload, at)
        at += 4
        if kind == "configurable":
            (count,) = struct.unpack_from("<i", payload, at)
            at += 4
            if count != values:
                raise ValueError("record of %d values" % count)
        numbers = struct.unpack_from(value_format, payload, at)
        at += value_size
        records.append("%d:%s" % (key, ",".join(repr(v) for v in numbers)))
    return "frame " + "|".join(records)


def main(port, kind, values, count, request):
    sock = socket.create_connection(("127.0.0.1", port), timeout=20)
    description = recv_message(sock)
    if description is None:
        print("closed", flush=True)
        return 0
    print("text " + escape(description.decode()), flush=True)
    if request is not None:
        send_message(sock, request)
    print("joined", flush=True)
    for _ in range(count):
        payload = recv_message(sock)
        if payload is None:
            print("closed", flush=True)
            return 0
        if payload.startswith(b"<?xml"):
            print("text " + escape(payload.decode()), flush=True)
        elif kind == "state":
            print("state %d" % struct.unpack("<i", payload)[0], flush=True)
        else:
            print(decode_frame(kind, values, payload), flush=True)
    return 0


if __name__ == "__main__":
    args = sys.argv[1:]
    sys.exit(main(int(args[0]), args[1], int(args[2]), int(args[3]),
                  args[4].encode() if len(args) > 4 else None))
