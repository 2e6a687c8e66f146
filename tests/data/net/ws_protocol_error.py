"""A standard WebSocket client (the websockets package) that breaks the protocol on purpose.

  ws_protocol_error.py URI CASE
CASE is "close:STATUS" (a close frame with that status, sent as raw bytes since the package
refuses to send an invalid one), "continuation" (a continuation frame with no message to
continue) or "wait" (nothing: the server is to close on its own). Waits for the server's close
and prints "closed STATUS" with the status the server sent, followed by its reason when it gave
one, or "no close" when the link ended without one; exits 0 either way.
"""
import asyncio
import sys

import websockets


def masked_frame(first_byte, payload):
    # A zero mask leaves the payload as it is.
    return bytes([first_byte, 0x80 | len(payload)]) + bytes(4) + payload


async def main(uri, case):
    async with websockets.connect(uri) as ws:
        if case == "wait":
            raw = b""
        elif case == "continuation":
            raw = masked_frame(0x80, b"x")
        else:
            status = int(case.split(":", 1)[1])
            raw = masked_frame(0x88, status.to_bytes(2, "big"))
        ws.transport.write(raw)
        try:
            while True:
                await asyncio.wait_for(ws.recv(), 10)
        except websockets.ConnectionClosed:
            pass
        await asyncio.wait_for(ws.wait_closed(), 10)
        if ws.close_code == 1006:
            print("no close")
        else:
            print(("closed %s %s" % (ws.close_code, ws.close_reason)).rstrip())
    return 0


sys.exit(asyncio.run(main(sys.argv[1], sys.argv[2])))
