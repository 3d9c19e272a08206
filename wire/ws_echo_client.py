"""examples/ws_echo with a real client (Debian's python3-websockets): on
/echo, text and binary messages come back as they went, a message of
several frames comes back whole, a ping is answered, and a close is
answered with its code. The same on /echo-deflate with permessage-deflate,
which python3-websockets offers by default; /echo does not take it.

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
        await ws.send(["first piece, ", "second piece, ", "third piece"])
        got = await asyncio.wait_for(ws.recv(), 10)
        check(got == "first piece, second piece, third piece", f"{uri}: fragmented echo: {got!r}")
        pong = await ws.ping(b"ping")
        await asyncio.wait_for(pong, 5)
        await ws.close(code=1000, reason="bye")
        check(ws.close_code == 1000, f"{uri}: close code echoed: {ws.close_code}")
        return ws


async def main(port):
    await echo_checks(f"ws://127.0.0.1:{port}/echo", None)
    # Offered compression is not taken on /echo.
    async with websockets.connect(f"ws://127.0.0.1:{port}/echo", compression="deflate",
                                  open_timeout=5, close_timeout=5) as ws:
        extensions = ws.response_headers.get("Sec-WebSocket-Extensions")
        check(extensions is None, f"/echo agreed on extensions: {extensions!r}")
        await ws.send("plain")
        check(await asyncio.wait_for(ws.recv(), 5) == "plain", "/echo with an offer refused")
    ws = await echo_checks(f"ws://127.0.0.1:{port}/echo-deflate", "deflate")
    extensions = ws.response_headers.get("Sec-WebSocket-Extensions", "")
    check(extensions.startswith("permessage-deflate"),
          f"/echo-deflate agreed on {extensions!r}")
    # Each of the client's offers gets an answer it can use: no context
    # takeover either way, and small windows.
    from websockets.extensions import permessage_deflate as pmd
    for offer in [pmd.ClientPerMessageDeflateFactory(server_no_context_takeover=True),
                  pmd.ClientPerMessageDeflateFactory(client_no_context_takeover=True),
                  pmd.ClientPerMessageDeflateFactory(server_max_window_bits=10,
                                                     client_max_window_bits=9)]:
        async with websockets.connect(f"ws://127.0.0.1:{port}/echo-deflate",
                                      extensions=[offer], compression=None,
                                      open_timeout=5, close_timeout=5) as ws:
            answer = ws.response_headers.get("Sec-WebSocket-Extensions", "")
            check(answer.startswith("permessage-deflate"), f"offer refused: {answer!r}")
            for message in ["{\"id\": 1, \"name\": \"same again\"}" * 50] * 3 + [b"\x07" * 70000]:
                await ws.send(message)
                got = await asyncio.wait_for(ws.recv(), 10)
                check(got == message, f"{answer}: echo of {len(message)}: got {len(got)}")
    # A connection left open: the test stops the server with SIGTERM next.
    print("ws_echo client: all checks passed")


asyncio.run(main(sys.argv[1]))
