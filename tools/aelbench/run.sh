#!/usr/bin/env bash
# tools/aelbench/run.sh BUILD_DIR: key generation and envelope opening, ours
# beside python3-cryptography doing the same under timeit, then one pass of
# the account event loop enforcing 1,000 policies on the simulated host.
set -euo pipefail
build=${1:-build}
bench="$build/tools/aelbench/aelbench"
"$bench" keys 50
/usr/bin/python3 - <<'PY'
import timeit
from cryptography.hazmat.primitives.asymmetric import rsa
runs = 50
t = timeit.repeat(lambda: rsa.generate_private_key(public_exponent=65537, key_size=2048), number=1, repeat=runs)
t = sorted(x * 1e3 for x in t)
print("keys python3-cryptography runs={} median_ms={:.3f} mean_ms={:.3f} min_ms={:.3f} max_ms={:.3f}".format(
    runs, t[runs // 2], sum(t) / runs, t[0], t[-1]))
PY
"$bench" open 500
/usr/bin/python3 - <<'PY'
import os, timeit
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
oaep = padding.OAEP(mgf=padding.MGF1(hashes.SHA256()), algorithm=hashes.SHA256(), label=None)
dk, nonce = os.urandom(32), os.urandom(12)
edk = key.public_key().encrypt(dk, oaep)
secret = nonce + AESGCM(dk).encrypt(nonce, b"Bench-Password-0123456789-abcdefghijklmnopqrstuvwxyz", None)
def open_():
    k = key.decrypt(edk, oaep)
    AESGCM(k).decrypt(secret[:12], secret[12:], None)
runs = 500
t = sorted(x * 1e3 for x in timeit.repeat(open_, number=1, repeat=runs))
print("open python3-cryptography runs={} median_ms={:.3f} mean_ms={:.3f} min_ms={:.3f} max_ms={:.3f}".format(
    runs, t[runs // 2], sum(t) / runs, t[0], t[-1]))
PY
"$bench" pass 1000
