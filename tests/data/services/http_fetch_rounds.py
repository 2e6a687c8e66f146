"""Fetches one target again and again on one connection with Python's own HTTP client.

  http_fetch_rounds.py PORT TARGET ROUNDS
Prints "reply STATUS HEX" for each reply, HEX the body's bytes in hexadecimal, then "done".
"""
import http.client
import sys


def main(port, target, rounds):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    for _ in range(rounds):
        connection.request("GET", target)
        reply = connection.getresponse()
        print("reply %d %s" % (reply.status, reply.read().hex()))
        if reply.will_close:
            connection.close()
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    connection.close()
    print("done", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]), sys.argv[2], int(sys.argv[3])))
