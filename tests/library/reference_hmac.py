"""An independent order hash: Python's own HMAC-SHA-256 over netstring-framed
elements. Each input line is the key and the elements in hex, separated by
blanks (an empty element is "-"); each output line is the hash."""
import hashlib
import hmac
import sys

for line in sys.stdin:
    key_hex, *element_hexes = line.split()
    message = b""
    for element_hex in element_hexes:
        element = b"" if element_hex == "-" else bytes.fromhex(element_hex)
        message += str(len(element)).encode() + b":" + element + b","
    print(hmac.new(bytes.fromhex(key_hex), message, hashlib.sha256).hexdigest())
