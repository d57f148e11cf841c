"""The vendors' hashes (VendorHash.c), made independently: Python's own HMAC
over netstring-framed elements, cut to its first 32 bytes. Arguments: the
vendor's habit, the key, then the elements, taken as the bytes that the
program was given; prints the hash."""
import hashlib
import hmac
import os
import sys

DIGESTS = {
    "nonce": hashlib.sha384,
    "thread": hashlib.sha3_256,
    "syslog": "sha512_256",
    "licence": hashlib.sha3_512,
    "clock": hashlib.sha3_384,
}

habit, key, *elements = sys.argv[1:]
message = b"".join(str(len(e)).encode() + b":" + e + b"," for e in map(os.fsencode, elements))
print(hmac.new(os.fsencode(key), message, DIGESTS[habit]).hexdigest()[:64])
