#!/usr/bin/env python3
"""Connections that send only heads announcing large bodies, then a real
POST of 16 KiB: its status line shows whether heads alone spent the body
budget (bench/slow_read.sh runs it).

  head_only_bodies.py PORT [CONNECTIONS]

Loopback only; every socket closes when it ends (within a few seconds).
"""
import socket
import sys

port = int(sys.argv[1])
count = int(sys.argv[2]) if len(sys.argv) > 2 else 500
held = []
sent = 0
for i in range(count):
    # Large announcements first, then smaller ones to take what they leave
    # of a budget that charges announcements (64 MiB by default).
    length = 1 << 20 if i < count * 4 // 25 else 20000 if i < count * 3 // 5 else 9000
    head = ("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % length).encode()
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(head)
    sent += len(head)
    held.append(s)

body = b"p" * (16 * 1024)
post = socket.create_connection(("127.0.0.1", port), timeout=5)
post.sendall(b"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
answer = post.recv(4096).split(b"\r\n", 1)[0].decode(errors="replace")
print("%d connections sent only heads (%d bytes in all); a 16 KiB POST got: %s"
      % (count, sent, answer))
post.close()
for s in held:
    s.close()
sys.exit(0 if answer.startswith("HTTP/1.1 201") else 1)
