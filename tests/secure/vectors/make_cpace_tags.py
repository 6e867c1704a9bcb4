#!/usr/bin/python3
"""Key-confirmation tags for the CPace vectors in cpace.json.

The draft describes the confirmation but gives no vectors for it, so these are computed here
with hashlib and hmac only (independent of libsodium), from the draft's own sid, ISK, shares and
associated data: mac_key = SHA-512(b"CPaceMac" || sid || ISK), and each party's tag is
HMAC-SHA-512(mac_key, lv_cat(Y, AD)). Adds the "confirmation" object to cpace.json in place.
"""

import hashlib
import hmac
import json
import pathlib


def leb128(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def lv_cat(*parts):
    return b"".join(leb128(len(p)) + p for p in parts)


path = pathlib.Path(__file__).with_name("cpace.json")
v = json.loads(path.read_text())
sid = bytes.fromhex(v["generator"]["sid"])
isk = bytes.fromhex(v["isk"])
key = hashlib.sha512(b"CPaceMac" + sid + isk).digest()


def tag(side):
    msg = lv_cat(bytes.fromhex(v[side]["share"]), bytes.fromhex(v[side]["ad"]))
    return hmac.new(key, msg, hashlib.sha512).hexdigest()


v["confirmation"] = {
    "source": "computed by make_cpace_tags.py from the values above",
    "mac_key": key.hex(),
    "initiator_tag": tag("initiator"),
    "responder_tag": tag("responder"),
}
path.write_text(json.dumps(v, indent=2) + "\n")
