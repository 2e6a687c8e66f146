"""One HTTP request with Python's own client, the reply printed in a form a test can split.

  http_exchange.py PORT METHOD TARGET BODY_HEX [NAME=VALUE...]
Sends the request (BODY_HEX "-" for none) with the given headers and prints "status N", one
"header NAME: VALUE" line per reply header in the order sent, and last "body HEX", the body's
bytes in hexadecimal.
"""
import http.client
import sys


def main(port, method, target, body_hex, headers):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    body = None if body_hex == "-" else bytes.fromhex(body_hex)
    connection.request(method, target, body=body, headers=headers)
    reply = connection.getresponse()
    print("status %d" % reply.status)
    for name, value in reply.getheaders():
        print("header %s: %s" % (name, value))
    print("body " + reply.read().hex(), flush=True)
    connection.close()
    return 0


if __name__ == "__main__":
    pairs = dict(item.split("=", 1) for item in sys.argv[5:])
    sys.exit(main(int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], pairs))
