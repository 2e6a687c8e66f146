"""The length-prefixed framing of the plain TCP services: 4-byte big-endian length, payload."""
import struct


def recv_exact(sock, n):
    """Exactly n bytes, or None when the server closes first."""
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def recv_message(sock):
    """One message's payload, or None when the server closes first."""
    head = recv_exact(sock, 4)
    if head is None:
        return None
    (size,) = struct.unpack(">I", head)
    return recv_exact(sock, size) if size else b""


def send_message(sock, payload):
    sock.sendall(struct.pack(">I", len(payload)) + payload)


def escape(text):
    """A text on one output line: line feeds as \\n, backslashes as \\\\."""
    return text.replace("\\", "\\\\").replace("\n", "\\n")
