#!/usr/bin/env python3
"""The two floors (bench/floor_server.c on epoll, bench/floor_uring.c on
io_uring) answer the same bytes to the same requests: one request, pipelined
ones in one write, heads and blank lines split across writes, bodies dropped
by Content-Length (in one write and in pieces), more heads than one receive
buffer holds, and a head too long to keep, which both end by closing. curl
asks each once as well. Every answer is fixture_server's /api/health.

Usage: floor_answers_test.py FLOOR_SERVER FLOOR_URING PORT_EPOLL PORT_URING
"""
import socket
import subprocess
import sys
import threading
import time

ANSWER = (b"HTTP/1.1 200 OK\r\nX-Middleware: applied\r\n"
          b"Content-Type: text/plain; charset=utf-8\r\nConnection: keep-alive\r\n"
          b"Keep-Alive: timeout=30, max=10000\r\nContent-Length: 2\r\n\r\nOK")
GET = b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def fail(why):
    print(f"FAIL: {why}", file=sys.stderr)
    sys.exit(1)


def post(body_len):
    return (b"POST /api/users HTTP/1.1\r\nHost: 127.0.0.1\r\ncontent-length: %d\r\n\r\n" % body_len
            + b"x" * body_len)


# name, the writes a client makes (each its own send, a pause between),
# answers expected (None: the server closes without answering), and
# optionally the client's receive buffer and how long it waits before it
# starts reading.
CASES = [
    ("one request", [GET], 1),
    ("16 pipelined in one write", [GET * 16], 16),
    ("a head byte by byte", [bytes([b]) for b in GET], 1),
    ("the blank line split", [GET[:-1], GET[-1:] + GET[:-3], GET[-3:]], 2),
    ("a body in the same write", [post(5) + GET], 2),
    ("a 16 KiB body in pieces", [post(16384)[:1000], post(16384)[1000:9000], post(16384)[9000:] + GET], 2),
    ("300 heads, more than one receive buffer", [GET * 300], 300),
    ("a head longer than 16 KiB", [b"GET / HTTP/1.1\r\nX-Long: " + b"a" * 20000], None),
    # 4.9 MB of answers, more than the kernel buffers for a socket, to a
    # client with a small window that waits before reading: a send comes
    # back short, mid-answer, and what it left goes out next, in order.
    ("30000 heads, read late through a small receive buffer", [GET * 30000], 30000, 4096, 0.3),
]


def send_all(s, writes):
    try:
        for w in writes:
            s.sendall(w)
            if len(writes) > 1:
                time.sleep(0.002)
    except OSError:
        pass  # the server closed: what it sent says why


def exchange(port, writes, expected, rcvbuf=None, read_after=0):
    """What the server sent: the expected answers' worth, or all until it closed.
    The writes go from a thread of their own, so that a server that stops
    reading until its answers are taken is read meanwhile."""
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(5)
    s.connect(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    got = bytearray()  # grows in place: 4.9 MB in 4 KiB pieces, not copied each time
    sender = threading.Thread(target=send_all, args=(s, writes))
    sender.start()
    time.sleep(read_after)
    try:
        want = len(ANSWER) * expected if expected else None
        # A bound only, well past what a loaded 2-core machine takes.
        deadline = time.monotonic() + 30
        while want is None or len(got) < want:
            if time.monotonic() > deadline:
                break
            try:
                chunk = s.recv(65536)
            except (ConnectionResetError, BrokenPipeError, socket.timeout):
                break
            if not chunk:
                break
            got += chunk
        if want is not None:  # nothing more comes: an extra answer would show here
            s.settimeout(0.05)
            try:
                got += s.recv(65536)
            except socket.timeout:
                pass
    except (ConnectionResetError, BrokenPipeError):
        pass
    finally:
        try:
            s.shutdown(socket.SHUT_RDWR)  # ends a sender still blocked in sendall
        except OSError:
            pass  # the server closed first
        sender.join()
        s.close()
    return bytes(got)


def port_in_use(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def start(program, port):
    if port_in_use(port):
        fail(f"port {port} is taken by another process: stop it, or wait for it to end, and run the tests again")
    proc = subprocess.Popen([program, str(port)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            out = proc.stdout.read().decode(errors="replace")
            if "Address already in use" in out:
                fail(f"port {port} is taken by another process ({program} said: {out.strip()})")
            fail(f"{program} ended (status {proc.returncode}) before listening: {out.strip()}")
        if port_in_use(port):
            return proc
        time.sleep(0.05)
    proc.kill()
    fail(f"{program} did not listen on 127.0.0.1:{port} within 10 s")


def main():
    if len(sys.argv) != 5:
        fail("usage: floor_answers_test.py FLOOR_SERVER FLOOR_URING PORT_EPOLL PORT_URING")
    floors = [("epoll floor", sys.argv[1], int(sys.argv[3])), ("io_uring floor", sys.argv[2], int(sys.argv[4]))]
    procs = []
    try:
        for _, program, port in floors:
            procs.append(start(program, port))
        for name, writes, expected, *options in CASES:
            answers = [exchange(port, writes, expected, *options) for _, _, port in floors]
            want = ANSWER * expected if expected else b""
            for (floor, _, _), got in zip(floors, answers):
                if got != want:
                    fail(f"{name}: the {floor} sent {len(got)} bytes ({got[:120]!r}...), "
                         f"not {expected or 0} answers of {len(ANSWER)} bytes")
            if answers[0] != answers[1]:
                fail(f"{name}: the floors' answers differ")
        for floor, _, port in floors:
            out = subprocess.run(["curl", "--silent", "--show-error", "--max-time", "5", "--noproxy", "*",
                                  "-i", f"http://127.0.0.1:{port}/api/health"], capture_output=True)
            if out.returncode != 0 or out.stdout != ANSWER:
                fail(f"curl and the {floor}: status {out.returncode}, {out.stdout!r} {out.stderr!r}")
        for (floor, _, _), proc in zip(floors, procs):
            if proc.poll() is not None:
                fail(f"the {floor} ended during the test (status {proc.returncode})")
    finally:
        for proc in procs:
            proc.kill()
            proc.wait()
    print(f"floor_answers_test: both floors answered {len(CASES)} request sequences and curl alike")


main()
