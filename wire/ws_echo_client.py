"""examples/ws_echo with a real client (Debian's python3-websockets): on
/echo, text and binary messages come back as they went, a message of
several frames comes back whole, a ping is answered, and a close is
answered with its code. Compression is not offered on /echo.

Usage: ws_echo_client.py PORT"""

import asyncio
import sys

import websockets


def check(ok, what):
    if not ok:
        print(f"FAIL: {what}", file=sys.stderr)
        sys.exit(1)


async def echo_checks(uri, compression):
    async with websockets.connect(uri, max_size=None, compression=compression,
                                  open_timeout=5, close_timeout=5) as ws:
        for message in ["", "hi", "κόσμε " * 100, b"\x00\x01\xfe\xff", "z" * 200000,
                        bytes(range(256)) * 1000]:
            await ws.send(message)
            got = await asyncio.wait_for(ws.recv(), 10)
            check(got == message, f"{uri}: echo of {type(message).__name__} of {len(message)}: "
                                  f"got {len(got)}")
        # One message in several frames.
        await ws.send(["part one, ", "part two, ", "part three"])
        got = await asyncio.wait_for(ws.recv(), 10)
        check(got == "part one, part two, part three", f"{uri}: fragmented echo: {got!r}")
        pong = await ws.ping(b"ping")
        await asyncio.wait_for(pong, 5)
        await ws.close(code=1000, reason="bye")
        check(ws.close_code == 1000, f"{uri}: close code echoed: {ws.close_code}")
        return ws


async def main(port):
    ws = await echo_checks(f"ws://127.0.0.1:{port}/echo", None)
    # Offered compression is not taken on /echo.
    async with websockets.connect(f"ws://127.0.0.1:{port}/echo", compression="deflate",
                                  open_timeout=5, close_timeout=5) as ws:
        extensions = ws.response_headers.get("Sec-WebSocket-Extensions")
        check(extensions is None, f"/echo agreed on extensions: {extensions!r}")
        await ws.send("plain")
        check(await asyncio.wait_for(ws.recv(), 5) == "plain", "/echo with an offer refused")
    # A connection left open: the test stops the server with SIGTERM next.
    print("ws_echo client: all checks passed")


asyncio.run(main(sys.argv[1]))
