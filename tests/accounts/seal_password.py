#!/usr/bin/env python3
"""Seals a server-account password the way the platform does, with
python3-cryptography: a random AES-256 data key, RSA-OAEP (SHA-256, MGF1
SHA-256, no label) to the agent's advertised key, and AES-GCM over the
password (12-byte nonce first, 16-byte tag last, no additional data).

  seal_password.py envelope PUBLIC_KEY_B64 [--data-key-bytes N] < password
      prints the formatted password (envelope_format_type, edk, encrypted_secret)
  seal_password.py scenario REQUEST_LOG SCENARIO ACCOUNT_ID USERNAME PASSWORD_ID < password
      takes the key of the newest /v1/server_account_state request in the
      stand-in's request log and prints SCENARIO with its account_state set to
      one policy for that account
"""
import argparse
import base64
import json
import os
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

ENVELOPE_TYPE = "RSA_SHA256_WITH_AES256_GCM"


def seal(public_key_b64, password, data_key_bytes=32):
    key = serialization.load_der_public_key(base64.b64decode(public_key_b64, validate=True))
    data_key = os.urandom(data_key_bytes)
    edk = key.encrypt(data_key, padding.OAEP(mgf=padding.MGF1(hashes.SHA256()), algorithm=hashes.SHA256(), label=None))
    nonce = os.urandom(12)
    secret = nonce + AESGCM(data_key).encrypt(nonce, password, None)
    return {
        "envelope_format_type": ENVELOPE_TYPE,
        "edk": base64.b64encode(edk).decode(),
        "encrypted_secret": base64.b64encode(secret).decode(),
    }


def advertised_key(request_log):
    key = None
    with open(request_log) as f:
        for line in f:
            entry = json.loads(line)
            if entry.get("path") != "/v1/server_account_state":
                continue
            opts = json.loads(entry.get("body") or "{}").get("reveal_format_options") or {}
            if opts.get("public_key"):
                key = opts["public_key"]
    if key is None:
        sys.exit("no server account state request carried a key")
    return key


def read_password():
    pw = sys.stdin.buffer.read()
    return pw[:-1] if pw.endswith(b"\n") else pw


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    e = sub.add_parser("envelope")
    e.add_argument("public_key")
    e.add_argument("--data-key-bytes", type=int, default=32)
    s = sub.add_parser("scenario")
    for name in ("request_log", "scenario", "account_id", "username", "password_id"):
        s.add_argument(name)
    a = ap.parse_args()
    if a.cmd == "envelope":
        print(json.dumps(seal(a.public_key, read_password(), a.data_key_bytes)))
        return
    with open(a.scenario) as f:
        scenario = json.load(f)
    scenario["account_state"] = {"server_account_policies": [{
        "account_id": a.account_id,
        "username": a.username,
        "password_id": a.password_id,
        "password_unmanaged": False,
        "password": {"password_format": "envelope",
                     "formatted_password": seal(advertised_key(a.request_log), read_password())},
    }]}
    print(json.dumps(scenario))


if __name__ == "__main__":
    main()
