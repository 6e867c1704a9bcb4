#!/usr/bin/python3
"""Known-answer vectors for the end-to-end handshake and record layer.

Computed with python3-cryptography only (independent of libsodium), for fixed identity seeds,
fixed ephemeral random bytes and a fixed ticket. Writes handshake.json next to this script.
Run it again only to change the vectors; the C++ tests read the committed file.
"""

import base64
import hashlib
import hmac
import json
import os
import struct

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.hashes import SHA256
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

LABEL = b"kalondra/e2e/v0"
RAW = serialization.Encoding.Raw
RAW_PUB = serialization.PublicFormat.Raw


def b64(data):
    return base64.b64encode(data).decode().rstrip("=")


def clamp(raw):
    k = bytearray(raw)
    k[0] &= 248
    k[31] &= 127
    k[31] |= 64
    return bytes(k)


def transcript(role, ticket, eph_pub):
    return LABEL + b"|" + role + b"|" + ticket + b"|" + eph_pub


def nonce(counter):
    return b"\x00\x00\x00\x00" + struct.pack(">Q", counter)


def record(key, counter, plaintext):
    sealed = ChaCha20Poly1305(key).encrypt(nonce(counter), plaintext, None)
    return struct.pack(">I", len(sealed)) + sealed


def side(seed, eph_raw, role, ticket):
    ident = Ed25519PrivateKey.from_private_bytes(seed)
    ident_pub = ident.public_key().public_bytes(RAW, RAW_PUB)
    eph_secret = clamp(eph_raw)
    eph = X25519PrivateKey.from_private_bytes(eph_secret)
    eph_pub = eph.public_key().public_bytes(RAW, RAW_PUB)
    t = transcript(role, ticket, eph_pub)
    sig = ident.sign(t)
    line = json.dumps({"type": "e2e_key", "pubkey": b64(eph_pub), "signature": b64(sig)},
                      separators=(",", ":")).encode() + b"\n"
    return {
        "identity_seed": seed, "identity_public": ident_pub, "ephemeral_random": eph_raw,
        "ephemeral_secret": eph_secret, "ephemeral_public": eph_pub, "transcript": t,
        "signature": sig, "line": line, "_eph": eph,
    }


def main():
    ticket = "t-7f3a9c·ñandú".encode()
    caller = side(bytes(range(1, 33)), bytes([0xFF] * 16 + [0x5A] * 16), b"caller", ticket)
    callee = side(bytes(range(101, 133)), bytes(range(200, 232)), b"callee", ticket)

    shared = caller["_eph"].exchange(X25519PublicKey.from_public_bytes(callee["ephemeral_public"]))
    assert shared == callee["_eph"].exchange(
        X25519PublicKey.from_public_bytes(caller["ephemeral_public"]))
    salt = caller["ephemeral_public"] + callee["ephemeral_public"]
    prk = hmac.new(salt, shared, hashlib.sha256).digest()
    t1 = hmac.new(prk, LABEL + b"\x01", hashlib.sha256).digest()
    t2 = hmac.new(prk, t1 + LABEL + b"\x02", hashlib.sha256).digest()
    okm = t1 + t2
    assert okm == HKDF(algorithm=SHA256(), length=64, salt=salt, info=LABEL).derive(shared)
    c2s, s2c = okm[:32], okm[32:]

    caller_plain = [b'\x02{"type":"auth","password":"Xy7#k\xc3\xb1"}', b""]
    callee_plain = [b'\x02{"type":"auth_ok"}', b"\x01\x07\x80\x04\x38" + bytes(range(40))]

    out = {"ticket": ticket}
    for name, s in (("caller", caller), ("callee", callee)):
        out[name] = {k: v for k, v in s.items() if not k.startswith("_")}
    out.update({
        "shared_secret": shared, "prk": prk, "okm": okm,
        "caller_to_callee_key": c2s, "callee_to_caller_key": s2c,
        "nonce_1": nonce(1),
        "caller_records": [{"plaintext": p, "record": record(c2s, i, p)}
                           for i, p in enumerate(caller_plain)],
        "callee_records": [{"plaintext": p, "record": record(s2c, i, p)}
                           for i, p in enumerate(callee_plain)],
    })

    def hexify(v):
        if isinstance(v, bytes):
            return v.hex()
        if isinstance(v, dict):
            return {k: hexify(x) for k, x in v.items()}
        if isinstance(v, list):
            return [hexify(x) for x in v]
        return v

    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "handshake.json")
    with open(path, "w", encoding="ascii") as f:
        json.dump(hexify(out), f, indent=2)
        f.write("\n")


if __name__ == "__main__":
    main()
