"""A standard WebSocket client (the websockets package) on the monitor's frame stream.

  ws_client.py URI NODES VALUES SECONDS
Pings every 0.2 s (a stream whose pongs stop coming is closed by the client), sends a text
message that the server must ignore, reads the channel list and then binary frames of
NODES x VALUES float32 for SECONDS, checks that each frame's counter (the first value) grows
and that every frame is whole, then closes with code 1000. Prints "ok FRAMES" and exits 0.
"""
import asyncio
import struct
import sys

import websockets


async def main(uri, nodes, values, seconds):
    async with websockets.connect(uri, ping_interval=0.2, ping_timeout=2,
                                  max_size=1 << 20) as ws:
        listing = await asyncio.wait_for(ws.recv(), 10)
        if not isinstance(listing, str):
            print("first message is not the channel list")
            return 1
        await ws.send("hello, server")
        frames = 0
        last = None
        loop = asyncio.get_running_loop()
        end = loop.time() + seconds
        while loop.time() < end:
            message = await asyncio.wait_for(ws.recv(), 10)
            if isinstance(message, str):
                print("unexpected text message")
                return 1
            if len(message) != nodes * values * 4:
                print("frame of %d bytes" % len(message))
                return 1
            floats = struct.unpack("<%df" % (nodes * values), message)
            counter = floats[0]
            if last is not None and counter <= last:
                print("frame %g after %g" % (counter, last))
                return 1
            last = counter
            frames += 1
        await ws.close(code=1000)
        if ws.close_code != 1000:
            print("closed with %s" % ws.close_code)
            return 1
    print("ok %d" % frames)
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]),
                              float(sys.argv[4]))))
