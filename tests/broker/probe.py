#!/usr/bin/python3
"""A broker child for tests: reads KXT_PEER_INFO, dials the parent's
tunnel-manager service over mutual TLS with the helper CA's client
certificate and calls its five methods, one JSON log line per answer on
standard error. PROBE_PB_DIR holds tunnelmanager_pb2; PROBE_CLIENT_CERT is
the remote client's certificate relayed to CreateSession; PROBE_ROUNDS > 0
times that many CreateSession calls and reports p50/p95."""
import base64
import json
import os
import sys
import time

sys.path.insert(0, os.environ["PROBE_PB_DIR"])
import grpc  # noqa: E402
import tunnelmanager_pb2 as tm  # noqa: E402


def log(msg, **fields):
    fields.update({"level": "info", "msg": msg})
    sys.stderr.write(json.dumps(fields) + "\n")
    sys.stderr.flush()


def b64(b):
    return base64.b64encode(b).decode()


def main():
    info = json.loads(os.environ["KXT_PEER_INFO"])
    creds = grpc.ssl_channel_credentials(
        root_certificates=info["ca"].encode(),
        private_key=info["private_key"].encode(),
        certificate_chain=info["certificate"].encode())
    log("probe peer info", address=info["address"], server_id=info["server_id"],
        listen_address=info["listen_address"], listen_client_cas=len(info["listen_client_cas"]),
        forward_rdp=info.get("forward_rdp", ""), argv=sys.argv[1:])
    ch = grpc.secure_channel(info["address"], creds)
    grpc.channel_ready_future(ch).result(timeout=10)

    def call(name, req, resp_cls, stream=False):
        path = "/tunnelmanager.TunnelManager/" + name
        if stream:
            fn = ch.unary_stream(path, request_serializer=req.SerializeToString,
                                 response_deserializer=resp_cls.FromString)
            try:
                got = list(fn(req, timeout=10))
                return "OK", "", got
            except grpc.RpcError as e:
                return e.code().name, e.details(), None
        fn = ch.unary_unary(path, request_serializer=type(req).SerializeToString,
                            response_deserializer=resp_cls.FromString)
        try:
            return "OK", "", fn(req, timeout=30)
        except grpc.RpcError as e:
            return e.code().name, e.details(), None

    cert = open(os.environ["PROBE_CLIENT_CERT"], "rb").read()
    for login in (False, True):
        code, details, r = call("CreateSession", tm.CreateSessionRequest(certificate=cert, passwordLogin=login),
                                tm.CreateSessionResponse)
        fields = {"code": code, "details": details, "passwordLogin": login}
        if r is not None:
            fields.update(type=r.type, key=b64(r.key), password=b64(r.password),
                          sessionId=r.sessionId.decode(), domain=r.domain.decode())
        log("probe CreateSession", **fields)
        if r is not None and not login:
            code, details, _ = call("HeartbeatSession", tm.HeartbeatSessionRequest(sessionId=r.sessionId),
                                    tm.HeartbeatSessionResponse)
            log("probe HeartbeatSession", code=code, details=details)
    code, details, _ = call("HeartbeatSession", tm.HeartbeatSessionRequest(sessionId=b"NOPE"),
                            tm.HeartbeatSessionResponse)
    log("probe unknown heartbeat", code=code, details=details)
    code, details, r = call("GetRDPServerCert", tm.RDPServerCertRequest(), tm.RDPServerCertResponse)
    log("probe GetRDPServerCert", code=code, details=details, fingerprint=r.fingerprint.decode() if r else "")
    code, details, r = call("GetCACertificates", tm.CACertificatesRequest(), tm.CACertificatesResponse)
    log("probe GetCACertificates", code=code, details=details,
        certificates=[c.certificate.decode() for c in r.certificates] if r else [])
    code, details, got = call("RunPsScript", tm.ExecutionRequest(), tm.ExecutionMsg, stream=True)
    log("probe RunPsScript", code=code, details=details, messages=len(got or []))

    # A connection that never starts its handshake is closed by the parent.
    import socket
    host, port = info["address"].rsplit(":", 1)
    silent = socket.create_connection((host, int(port)), timeout=30)
    t = time.perf_counter()
    try:
        closed = silent.recv(1) == b""
    except OSError:
        closed = False
    silent.close()
    log("probe silent connection", closed=closed, seconds=round(time.perf_counter() - t, 1))

    rounds = int(os.environ.get("PROBE_ROUNDS", "0"))
    if rounds:
        times = []
        for _ in range(rounds):
            t = time.perf_counter()
            code, details, _ = call("CreateSession", tm.CreateSessionRequest(certificate=cert), tm.CreateSessionResponse)
            times.append(time.perf_counter() - t)
            if code != "OK":
                log("probe bench failed", code=code, details=details)
                return 1
        times.sort()
        log("probe bench", rounds=rounds, p50_ms=round(times[len(times) // 2] * 1000, 2),
            p95_ms=round(times[int(len(times) * 0.95)] * 1000, 2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
