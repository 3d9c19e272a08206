"""Resident memory per idle WebSocket connection of examples/ws_echo: opens
COUNT connections to /echo (or the path given; /echo-deflate has each
connection send and receive one compressed message first, so its zlib
streams exist), waits until the server has answered every handshake, and
reads the server's VmRSS from /proc before and after. Loopback only;
bounded in count and time (60 s).

Usage: websocket_idle_memory.py WS_ECHO_PROGRAM PORT [COUNT] [PATH]"""

import base64
import os
import resource
import signal
import socket
import struct
import subprocess
import sys
import time
import zlib


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def masked_frame(first, payload):
    mask = b"\x01\x02\x03\x04"
    n = len(payload)
    head = bytes([first]) + (bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack("!H", n))
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def receive(s):
    data = s.recv(4096)
    if not data:
        sys.exit("the server closed a connection")
    return data


def main():
    program, port = sys.argv[1], int(sys.argv[2])
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
    path = sys.argv[4] if len(sys.argv) > 4 else "/echo"
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 100), hard))
    server = subprocess.Popen([program, str(port)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 60
    try:
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if server.poll() is not None or time.monotonic() > deadline:
                    sys.exit(f"ws_echo did not start on port {port}: {server.stderr.read().decode()}")
                time.sleep(0.05)
        time.sleep(0.2)
        before = rss_kib(server.pid)
        key = base64.b64encode(os.urandom(16)).decode()
        extensions = "Sec-WebSocket-Extensions: permessage-deflate\r\n" if "deflate" in path else ""
        request = (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                   f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                   f"Sec-WebSocket-Version: 13\r\n{extensions}\r\n").encode()
        message = b""
        if extensions:
            c = zlib.compressobj(6, zlib.DEFLATED, -15)
            message = masked_frame(0xC1, (c.compress(b"hello " * 50) + c.flush(zlib.Z_SYNC_FLUSH))[:-4])
        conns = []
        for _ in range(count):
            if time.monotonic() > deadline:
                sys.exit("took over 60 s")
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.sendall(request + message)
            answer = b""
            while b"\r\n\r\n" not in answer:
                answer += receive(s)
            if not answer.startswith(b"HTTP/1.1 101"):
                sys.exit(f"handshake refused: {answer[:200]!r}")
            if message:
                while len(answer.split(b"\r\n\r\n", 1)[1]) < 2:
                    answer += receive(s)
            conns.append(s)
        time.sleep(0.5)
        after = rss_kib(server.pid)
        per = (after - before) * 1024 / count
        print(f"{count} idle connections on {path}: server RSS {before} KiB -> {after} KiB, "
              f"{per:.0f} bytes per connection")
        for s in conns:
            s.close()
    finally:
        server.send_signal(signal.SIGTERM)
        try:
            server.wait(10)
        except subprocess.TimeoutExpired:
            server.kill()


main()
