"""Holds a headless browser's page open until the page says it is done: an
image of the page asks this server, which answers no request until one for
/done comes; then it answers every request it holds with 404 and ends.
The image's load delays the page's load event, and with it the moment
--dump-dom prints the page. Loopback only; ends after 30 s at the latest.

Usage: page_hold_server.py PORT"""

import select
import socket
import sys
import time

listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    listener.bind(("127.0.0.1", int(sys.argv[1])))
except OSError as e:
    print(f"port {sys.argv[1]} is taken: {e}", file=sys.stderr)
    sys.exit(1)
listener.listen(16)
held = {}
done = False
deadline = time.monotonic() + 30
while not done and time.monotonic() < deadline:
    readable, _, _ = select.select([listener, *held], [], [], 0.5)
    for s in readable:
        if s is listener:
            conn, _ = listener.accept()
            held[conn] = b""
            continue
        data = s.recv(4096)
        if not data:
            del held[s]
            s.close()
            continue
        held[s] += data
        if held[s].startswith(b"GET /done "):
            done = True
for s in held:
    try:
        s.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n"
                  b"Access-Control-Allow-Origin: *\r\n\r\n")
    except OSError:
        pass
    s.close()
