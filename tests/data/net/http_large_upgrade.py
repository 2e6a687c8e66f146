"""A standard HTTP client (http.client) sending a WebSocket upgrade request with a large cookie.

  http_large_upgrade.py PORT COOKIE_BYTES
Prints the status code of the reply, or the name of the error the client met instead (a reset,
an end of stream with no reply).
"""
import http.client
import sys


def main(port, size):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    try:
        connection.request("GET", "/stream", headers={
            "Upgrade": "websocket",
            "Connection": "Upgrade",
            "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==",
            "Sec-WebSocket-Version": "13",
            "Cookie": "c=" + "x" * size,
        })
        print(connection.getresponse().status)
    except Exception as error:
        print(type(error).__name__)
    finally:
        connection.close()
    return 0


sys.exit(main(int(sys.argv[1]), int(sys.argv[2])))
