#!/usr/bin/env python3
"""One FastCGI request for SealForm, as nginx sends it, straight to a
responder on TCP; prints the number of bytes received and "closed" when the
responder closed the connection, "open" when it was still open after 5 s;
"0 refused" or "0 unreachable" when it could not connect (in 5 s).

    fcgi_probe.py ADDRESS PORT
"""
import socket, struct, sys
def record(kind, content):
    return struct.pack(">BBHHBx", 1, kind, 1, len(content), 0) + content
def pair(name, value):
    return bytes([len(name), len(value)]) + name + value
body = b"ORVO_Amount=10.00"
params = (pair(b"REQUEST_METHOD", b"POST") + pair(b"CONTENT_TYPE", b"application/x-www-form-urlencoded")
          + pair(b"CONTENT_LENGTH", str(len(body)).encode()))
request = (record(1, struct.pack(">HB5x", 1, 0)) + record(4, params) + record(4, b"")
           + record(5, body) + record(5, b""))
try:
    s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=5)
except ConnectionRefusedError:
    sys.exit(print("0 refused"))
except OSError:
    sys.exit(print("0 unreachable"))
received = b""
try:
    s.sendall(request)
    while True:
        piece = s.recv(65536)
        if not piece:
            break
        received += piece
    state = "closed"
except (socket.timeout, ConnectionResetError) as e:
    state = "open" if isinstance(e, socket.timeout) else "closed"
print(len(received), state)
