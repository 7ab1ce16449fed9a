#!/usr/bin/env python3
"""Writes fixture.bin, a "vault.bin" made without the program's own code: Argon2id from the Python
cryptography package, XChaCha20-Poly1305 as HChaCha20 plus the package's ChaCha20-Poly1305.

Password "correct horse 8", m_cost 64 KiB, t_cost 2, p_cost 2 (two lanes, which the file format allows).
Run it again only to change the fixture; the test pins the resulting bytes through the values it opens."""
import os
import struct
import sys

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.argon2 import Argon2id


def rotl(v, c):
    return ((v << c) & 0xFFFFFFFF) | (v >> (32 - c))


def quarter(s, a, b, c, d):
    s[a] = (s[a] + s[b]) & 0xFFFFFFFF; s[d] = rotl(s[d] ^ s[a], 16)
    s[c] = (s[c] + s[d]) & 0xFFFFFFFF; s[b] = rotl(s[b] ^ s[c], 12)
    s[a] = (s[a] + s[b]) & 0xFFFFFFFF; s[d] = rotl(s[d] ^ s[a], 8)
    s[c] = (s[c] + s[d]) & 0xFFFFFFFF; s[b] = rotl(s[b] ^ s[c], 7)


def hchacha20(key, nonce16):
    s = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574]
    s += list(struct.unpack("<8I", key)) + list(struct.unpack("<4I", nonce16))
    for _ in range(10):
        quarter(s, 0, 4, 8, 12); quarter(s, 1, 5, 9, 13); quarter(s, 2, 6, 10, 14); quarter(s, 3, 7, 11, 15)
        quarter(s, 0, 5, 10, 15); quarter(s, 1, 6, 11, 12); quarter(s, 2, 7, 8, 13); quarter(s, 3, 4, 9, 14)
    return struct.pack("<8I", *(s[0:4] + s[12:16]))


def xchacha_encrypt(key, nonce24, plain, ad):
    sub = hchacha20(key, nonce24[:16])
    return ChaCha20Poly1305(sub).encrypt(b"\0\0\0\0" + nonce24[16:], plain, ad)


def main(out):
    password = "correct horse 8".encode()
    m_cost, t_cost, p_cost = 64, 2, 2
    salt = bytes(range(16))
    wrap_nonce = bytes(range(100, 124))
    payload_nonce = bytes(range(200, 224))
    data_key = bytes(range(32, 64))
    payload = ('{"secrets":{"00000000-0000-4000-8000-000000000001":"s3cr\u00e9t",'
               '"5a4f4c54-a1a1-4000-8000-000000000001":"sk-ant"},"keys":{"11111111-2222-4333-8444-555555555555":'
               '{"name":"work","pem":"-----BEGIN OPENSSH PRIVATE KEY-----\\nAAAA\\n-----END OPENSSH PRIVATE KEY-----\\n",'
               '"passphrase":null,"meta":{"algorithm":"ssh-ed25519","fingerprint":"SHA256:abc",'
               '"publicKey":"ssh-ed25519 AAAA work","encrypted":false}}}}').encode()
    pkey = Argon2id(salt=salt, length=32, iterations=t_cost, lanes=p_cost, memory_cost=m_cost).derive(password)
    block = salt + struct.pack("<III", m_cost, t_cost, p_cost) + wrap_nonce
    wrapped = xchacha_encrypt(pkey, wrap_nonce, data_key, block)
    head = b"ZAVAVEV2" + block + wrapped
    assert len(head) == 108
    body = xchacha_encrypt(data_key, payload_nonce, payload, head)
    with open(out, "wb") as f:
        f.write(head + payload_nonce + body)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "fixture.bin"))
