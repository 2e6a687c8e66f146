"""Client of the Lua console: 4-byte big-endian length, then the payload.

  console_client.py PORT REQUEST...
Prints the service description as "text <payload>", then sends each REQUEST as one framed
message ("@empty" sends a message of length 0, which gets no reply) and prints the reply as
"reply STATUS <text>" before sending the next; line feeds are written as \\n and backslashes
as \\\\. Prints "sent" before waiting for each reply, and "closed" when the server ends the
connection.
"""
import socket
import sys

from framed import escape, recv_message, send_message


def main(port, requests):
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    description = recv_message(sock)
    if description is None:
        print("closed", flush=True)
        return 0
    print("text " + escape(description.decode()), flush=True)
    for request in requests:
        if request == "@empty":
            send_message(sock, b"")
            continue
        send_message(sock, request.encode())
        print("sent", flush=True)
        reply = recv_message(sock)
        if reply is None:
            print("closed", flush=True)
            return 0
        print("reply %d %s" % (reply[0], escape(reply[1:].decode(errors="replace"))), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]), sys.argv[2:]))
