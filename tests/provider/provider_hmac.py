"""The provider's hash, made independently: Python's own HMAC-SHA-512 over
netstring-framed elements, cut to its first 32 bytes. Arguments: the key,
then the elements; prints the hash."""
import hashlib
import hmac
import sys

key, *elements = (a.encode() for a in sys.argv[1:])
message = b"".join(str(len(e)).encode() + b":" + e + b"," for e in elements)
print(hmac.new(key, message, hashlib.sha512).hexdigest()[:64])
