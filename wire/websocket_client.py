"""A real WebSocket client (Debian's python3-websockets) against
wire/websocket_echo_server: echo of text and binary, 64 KiB and 1 MiB
messages, a ping, a close with code and reason, and a text message that is
not UTF-8, which the server must close with 1007.

Usage: websocket_client.py PORT"""

import asyncio
import sys

import websockets


def check(ok, what):
    if not ok:
        print(f"FAIL: {what}", file=sys.stderr)
        sys.exit(1)


async def main(port):
    uri = f"ws://127.0.0.1:{port}/echo"
    async with websockets.connect(uri, max_size=None, open_timeout=5, close_timeout=5) as ws:
        for message in ["Hello", "κόσμε", b"\x00\xff binary", "x" * 65536, b"\xab" * (1 << 20)]:
            await ws.send(message)
            got = await asyncio.wait_for(ws.recv(), 10)
            check(got == message, f"echo of {type(message).__name__} of {len(message)}: got {len(got)}")
        pong = await ws.ping(b"are you there")
        await asyncio.wait_for(pong, 5)
        await ws.close(code=4000, reason="done here")
        check(ws.close_code == 4000, f"close code echoed: {ws.close_code}")
        check(ws.close_reason == "done here", f"close reason echoed: {ws.close_reason!r}")

    async with websockets.connect(uri, open_timeout=5, close_timeout=5) as ws:
        # A text frame with a lone surrogate: the client's own send() would refuse it.
        await ws.write_frame(True, 0x1, b"ab\xed\xa0\x80")
        try:
            await asyncio.wait_for(ws.recv(), 5)
            check(False, "an answer to bad UTF-8")
        except websockets.ConnectionClosed:
            pass
        check(ws.close_code == 1007, f"bad UTF-8 closed with {ws.close_code}")
    print("websocket client: all checks passed")


asyncio.run(main(sys.argv[1]))
