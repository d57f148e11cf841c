"""The posts that the benchmark sends: a small order as a merchant's page
posts it, and large posts of many short fields with escapes."""

# A 10-field order, with the URL field and the submit button as the
# merchant's order page sends them, form-encoded as a browser does.
ORDER = (
    "OrvoUrl=https%3A%2F%2Forvo.example%2Fpay"
    "&order=A1001"
    "&amount=12.50"
    "&currency=EUR"
    "&description=Two+blue+mugs%2C+boxed"
    "&name=Ann+Lee"
    "&email=ann%40example.com"
    "&street=1+Main+St"
    "&city=Springfield"
    "&zip=12345"
    "&country=US"
    "&submitButton=Submit"
).encode()

# The values SealForm hashes for ORDER, for SealProbe to hash the same.
ORDER_VALUES = [
    "A1001", "12.50", "EUR", "Two blue mugs, boxed", "Ann Lee",
    "ann@example.com", "1 Main St", "Springfield", "12345", "US",
]

SECRET = b"0123456789abcdef0123456789abcdef"


def large_post(size):
    """A post of exactly size bytes: the URL field, then fields of about 20
    bytes, each with a '+' and two escapes (one of them a '<', which the page
    escapes again), then the submit button."""
    head = b"OrvoUrl=https%3A%2F%2Forvo.example%2Fpay"
    tail = b"&submitButton=Submit"
    parts = [head]
    used = len(head) + len(tail)
    i = 0
    while True:
        field = b"&f%06d=a%%3Cb+c%%2F%02d" % (i % 1000000, i % 100)
        if used + len(field) > size:
            break
        parts.append(field)
        used += len(field)
        i += 1
    # Ampersands make no fields: they pad the post to exactly size bytes.
    parts.append(b"&" * (size - used))
    parts.append(tail)
    return b"".join(parts)
