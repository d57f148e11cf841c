"""Runs an installed OrvoSealer as systemd would, a listening socket on its
standard input, in a folder that holds ss.txt, and asks it for the hash of
an order. Prints the hash, then what the sealer wrote on standard error, and
fails unless SIGTERM then ends it with status 0.
Arguments: the program, the secret, the elements."""
import os
import socket
import struct
import subprocess
import sys
import tempfile

program, key, *elements = sys.argv[1:]
with tempfile.TemporaryDirectory() as folder:
    with open(os.path.join(folder, "ss.txt"), "w") as secret:
        secret.write(key + "\n")
    path = os.path.join(folder, "sealer.sock")
    listening = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listening.bind(path)
    listening.listen(8)
    sealer = subprocess.Popen([program], stdin=listening.fileno(), stderr=subprocess.PIPE, cwd=folder,
                              env=dict(os.environ, ORVO_SEALER_CLIENTS="root"))
    body = b"".join(struct.pack("<I", len(e)) + e + b"\0" for e in (a.encode() for a in elements))
    client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    client.settimeout(30)
    client.connect(path)
    client.sendall(b"OR\x01\x01" + struct.pack("<II", len(body), len(elements)) + body)
    answer = b""
    while len(answer) < 8 or len(answer) < 8 + struct.unpack("<I", answer[4:8])[0]:
        piece = client.recv(4096)
        if not piece:
            break
        answer += piece
    sealer.terminate()
    _, said = sealer.communicate(timeout=30)
    if answer[:4] != b"OA\x01\x01" or answer[8] != 0:
        sys.exit("the sealer did not seal: %r; it said: %s" % (answer, said.decode()))
    print(answer[20:].decode())
    print(said.decode(), end="")
    if sealer.returncode != 0:
        sys.exit("the sealer ended with status %d on SIGTERM" % sealer.returncode)
