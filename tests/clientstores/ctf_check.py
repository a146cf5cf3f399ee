#!/usr/bin/env python3
"""Client-trust forwarding against a python3-grpcio client: kxt-storedriver
enrolls a team with the stand-in platform and serves the forwarding service
on a Unix socket (first hop, and a second hop chained to it); this script
calls it as a program in a remote session would.

usage: ctf_check.py STOREDRIVER STANDIN PROTO_DIR
"""
import glob
import json
import os
import socket
import stat
import subprocess
import sys
import tempfile
import time

DRIVER, STANDIN, PROTO_DIR = sys.argv[1:4]
TMP = tempfile.mkdtemp(prefix="ctf-check-")
os.chmod(TMP, 0o700)
subprocess.run(["protoc", "-I", PROTO_DIR, "--python_out=" + TMP, "client_trust_forwarding.proto"], check=True)
sys.path.insert(0, TMP)

import grpc  # noqa: E402
import client_trust_forwarding_pb2 as pb  # noqa: E402

FAILED = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        FAILED.append(what)


env = dict(os.environ)
env["KXSIM_ROOT"] = os.path.join(TMP, "sim")
env["KXT_KEYRING"] = "wincred"
env["SSL_CERT_FILE"] = os.path.join(TMP, "tls", "ca.pem")
env.pop("KXT_AUTH_SOCK", None)
for v in ("HTTPS_PROXY", "https_proxy"):
    env.pop(v, None)

scenario = os.path.join(TMP, "scenario.json")
with open(scenario, "w") as f:
    json.dump({"team": "acme", "client_enrollment": {"user": "alice"},
               "client_enrollment_tokens": [{"secret": "s3cret"}]}, f)
ready = os.path.join(TMP, "ready.json")
procs = []
standin = subprocess.Popen([STANDIN, "--scenario", scenario, "--tls-dir", os.path.join(TMP, "tls"),
                            "--ready-file", ready], stdout=subprocess.DEVNULL, env=env)
procs.append(standin)


def cleanup():
    for p in procs:
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()


try:
    for _ in range(500):
        if os.path.exists(ready) and os.path.getsize(ready) > 0:
            break
        time.sleep(0.01)
    info = json.loads(open(ready).read().splitlines()[0])
    url = info["url"] + "/v1"
    admin = {"Authorization": "Bearer " + info["admin_token"]}

    def admin_call(path, body=None):
        import ssl
        import urllib.request
        ctx = ssl.create_default_context(cafile=env["SSL_CERT_FILE"])
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(info["url"] + "/_admin" + path, data=data, headers=admin)
        out = urllib.request.urlopen(req, context=ctx).read()
        return json.loads(out) if out else None

    def requests_to(path):
        return [r for r in admin_call("/requests") if r["path"] == path]

    # Browser enrollment by the program; the "browser" completes it through
    # the stand-in's admin endpoint.
    data1 = os.path.join(TMP, "client1")
    p = subprocess.Popen([DRIVER, "enroll", data1, url, "acme"], stdout=subprocess.PIPE, text=True, env=env)
    progress, opened = [], []
    for line in p.stdout:
        if line.startswith("progress "):
            progress.append(int(line.split()[1]))
        elif line.startswith("open "):
            opened.append(line.split()[1])
            admin_call("/complete_enrollment", {"id": opened[-1].rsplit("/", 1)[1]})
    check(p.wait() == 0 and progress == [0, 1, 2, 3, 4] and len(opened) == 1,
          "browser enrollment reports progress 0 to 4 in order: %s" % progress)
    saved = json.load(open(os.path.join(data1, "state.json")))
    t0 = saved["teams"][0]
    check(t0["token"].startswith("v1::") and t0["dm_credentials"][0]["private_key"].startswith("v1::")
          and "DM-PRIVATE-KEY" not in open(os.path.join(data1, "state.json")).read(),
          "the saved token and offline private key are v1:: texts")
    # Token enrollment of the same team without a user is no duplicate of alice's entry.
    subprocess.run([DRIVER, "token-enroll", data1, url, "acme", "s3cret"], check=True, env=env)
    again = subprocess.run([DRIVER, "token-enroll", data1, url, "acme", "s3cret"], env=env, capture_output=True,
                           text=True)
    check(again.returncode == 1 and "already exists" in again.stderr, "a user-less duplicate is refused")

    def serve(data, sock, target, *extra):
        p = subprocess.Popen([DRIVER, "ctf-serve", data, sock, target, *extra], env=env)
        procs.append(p)
        # The socket file appears at bind, before the service listens: wait for a connection.
        deadline = time.time() + 30
        while time.time() < deadline:
            with socket.socket(socket.AF_UNIX) as c:
                try:
                    c.connect(sock)
                    return p
                except OSError:
                    pass
            if p.poll() is not None:
                break
            time.sleep(0.02)
        raise RuntimeError("service did not start on " + sock)

    sockdir = os.path.join(TMP, "sock")
    os.mkdir(sockdir, 0o700)
    sock1 = os.path.join(sockdir, "hop1.sock")
    serve(data1, sock1, "a")

    def stub(sock):
        ch = grpc.insecure_channel("unix:" + sock)
        m = "/client_trust_forwarding.ClientTrustForwarding/"
        return ch, {
            "ping": ch.unary_unary(m + "Ping", pb.PingRequest.SerializeToString, pb.PingResponse.FromString),
            "team": ch.unary_unary(m + "RequestTeamInfo", pb.TeamInfoRequest.SerializeToString,
                                   pb.TeamInfoResponse.FromString),
            "token": ch.unary_unary(m + "RequestTrustForwardToken", pb.TrustForwardRequest.SerializeToString,
                                    pb.TrustForwardResponse.FromString),
        }

    ch1, s1 = stub(sock1)
    s1["ping"](pb.PingRequest(), timeout=10)
    check(True, "Ping answers")
    team = s1["team"](pb.TeamInfoRequest(), timeout=10)
    check(team.name == "acme" and team.url == url and len(team.id) == 36 and team.user == "alice",
          "RequestTeamInfo gives the enrolled team: %s" % str(team).replace("\n", " "))

    t1 = s1["token"](pb.TrustForwardRequest(via=["x"]), timeout=10)
    t2 = s1["token"](pb.TrustForwardRequest(via=["x"]), timeout=10)
    fetched = requests_to("/v1/client_trust_forward_token")
    check(len(fetched) == 1, "two token requests reach the platform once (%d)" % len(fetched))
    check(t1.token == t2.token and t1.token.startswith("forward-") and t1.url == "" and t2.url == "",
          "the cached answer is the fetched one, url empty")
    check(json.loads(fetched[0]["body"]) == {"target": "a", "via": ["x"]}, "platform body: " + fetched[0]["body"])
    entries = [p for p in glob.glob(os.path.join(data1, "ctf_server_cache", "dc-*", "*"))]
    check(len(entries) == 1, "one cache entry (%d)" % len(entries))
    raw = open(entries[0], "rb").read()
    check(t1.token.encode() not in raw and raw.startswith(b"v1::"), "the entry is sealed, no token text")
    check(stat.S_IMODE(os.stat(entries[0]).st_mode) == 0o600, "the entry is 0600")

    # A chained hop with target b: the first hop asks with via c, b.
    data2 = os.path.join(TMP, "client2")
    sock2 = os.path.join(sockdir, "hop2.sock")
    serve(data2, sock2, "b", sock1)
    ch2, s2 = stub(sock2)
    t3 = s2["token"](pb.TrustForwardRequest(via=["c"]), timeout=10)
    fetched = requests_to("/v1/client_trust_forward_token")
    check(len(fetched) == 2 and json.loads(fetched[-1]["body"]) == {"target": "a", "via": ["c", "b"]},
          "the chained request reaches the platform with via c, b: " + fetched[-1]["body"])
    check(t3.token.startswith("forward-") and t3.token != t1.token, "the chained hop returns the first hop's token")

    # A corrupt entry is refetched, and replaced.
    with open(entries[0], "wb") as f:
        f.write(b"v1::not-a-sealed-entry")
    t4 = s1["token"](pb.TrustForwardRequest(via=["x"]), timeout=10)
    check(len(requests_to("/v1/client_trust_forward_token")) == 3 and t4.token != t1.token,
          "a corrupt entry is refetched")

    # The bucket path taken by a plain file: the write fails, the token still comes.
    cache = os.path.join(data1, "ctf_server_cache")
    now = int(time.time())
    for d in glob.glob(os.path.join(cache, "dc-*")):
        subprocess.run(["rm", "-rf", d], check=True)
    for m in range(-2, 3):
        minute = (now // 60 + m) * 60
        open(os.path.join(cache, "dc-%d" % minute), "w").close()
    t5 = s1["token"](pb.TrustForwardRequest(via=["y"]), timeout=10)
    check(t5.token.startswith("forward-") and len(requests_to("/v1/client_trust_forward_token")) == 4,
          "a failing cache write still returns the token")

    ch1.close()
    ch2.close()
finally:
    cleanup()
    subprocess.run(["rm", "-rf", TMP])

if FAILED:
    print("%d check(s) failed" % len(FAILED))
    sys.exit(1)
print("all checks passed")
