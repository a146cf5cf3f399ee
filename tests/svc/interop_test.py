#!/usr/bin/python3
"""Checks our wire forms against independent peers: python3-protobuf decodes
the records our code encodes, protoc prints one back, and a python3-grpcio
client calls a C++ server built on the generated tunnel service."""

import argparse
import os
import subprocess
import sys
import tempfile
import unittest

ARGS = None
SCHEMAS = [
    "svc/tunnel/tunnel.proto",
    "svc/odstore/odstore.proto",
    "svc/connection_log/connection_log.proto",
    "svc/helper/helper.proto",
]


def setUpModule():
    out = tempfile.mkdtemp(prefix="svc_py_")
    for rel in SCHEMAS:
        d, name = os.path.split(os.path.join(ARGS.src, rel))
        subprocess.run([ARGS.protoc, "-I" + d, "-I" + ARGS.include, "--python_out=" + out, name], check=True)
    sys.path.insert(0, out)
    goldens = subprocess.run([ARGS.golden], check=True, capture_output=True, text=True, timeout=30).stdout
    global GOLDEN
    GOLDEN = {k: bytes.fromhex(v) for k, v in (line.split() for line in goldens.splitlines())}


class Records(unittest.TestCase):
    def test_user_state(self):
        import odstore_pb2
        raw = GOLDEN["user_state"]
        self.assertEqual(raw.hex(" "), "0a 02 75 31 12 06 08 80 e2 cf aa 06")
        st = odstore_pb2.UserState.FromString(raw)
        self.assertEqual(st.Id, "u1")
        self.assertEqual(st.ExpiresAt.seconds, 1700000000)
        self.assertEqual(st.ExpiresAt.ToJsonString(), "2023-11-14T22:13:20Z")
        d = os.path.join(ARGS.src, "svc/odstore")
        text = subprocess.run([ARGS.protoc, "-I" + d, "-I" + ARGS.include, "--decode=odstore.UserState",
                               "odstore.proto"], input=raw, check=True, capture_output=True, timeout=30).stdout
        self.assertEqual(text.decode(), 'Id: "u1"\nExpiresAt {\n  seconds: 1700000000\n}\n')

    def test_session_log_frames(self):
        import connection_log_pb2 as cl
        raw = GOLDEN["frames"]
        frames = cl.Frames.FromString(raw)
        self.assertEqual(frames.previous_block_sha512_256, b"\x5a" * 32)
        self.assertEqual([f.WhichOneof("payload") for f in frames.frames],
                         ["connection_metadata", "log_request", "log_request", "end_of_transmission"])
        m = frames.frames[0].connection_metadata
        self.assertEqual((m.connection_id, m.user_id, m.user_name, m.protocol), ("c-1", "u-1", "ann", "ssh"))
        self.assertEqual((m.start_time.seconds, m.start_time.nanos), (1700000000, 5))
        self.assertTrue(m.disconnected_mode)
        self.assertEqual(m.WhichOneof("connection_info"), "ssh_connection_info")
        self.assertEqual(m.ssh_connection_info.ssh_username, "root")
        self.assertEqual(list(m.ssh_connection_info.targets), ["web-1", "web-2"])
        req = frames.frames[1].log_request.request
        self.assertEqual(frames.frames[1].offset, 1500000000)
        self.assertEqual((req.id, req.isGlobal, req.channelId), (1, False, 1))
        self.assertEqual((req.request.type, req.request.wantReply, req.request.payload), ("pty-req", True, b"\x00\x01"))
        io = frames.frames[2].log_request.io
        self.assertEqual((io.channelId, io.direction, io.data), (1, cl.OUTGOING, b"hi\n"))
        self.assertEqual(frames.frames[3].end_of_transmission.time.seconds, 1700000060)
        # The same record built here encodes to the same bytes.
        self.assertEqual(frames.SerializeToString(), raw)

    def test_traffic_record(self):
        import connection_log_pb2 as cl
        raw = GOLDEN["traffic_reject"]
        self.assertEqual(raw[:2], bytes([0xf2, 0x0c]))  # field 206 first: connection_id is empty
        lr = cl.LogRequest.FromString(raw)
        self.assertEqual(lr.WhichOneof("resp"), "newChannelReplyReject")
        r = lr.newChannelReplyReject
        self.assertEqual((r.id, r.reason, r.message), (2, 2, "connect failed"))

    def test_watch_event(self):
        import helper_pb2
        ev = helper_pb2.WatchEvent.FromString(GOLDEN["watch_event"])
        self.assertEqual(ev.event_type, helper_pb2.WET_MODAL_ERROR)
        self.assertEqual(ev.payload.type_url, "helper.ModalErrorPayload")
        p = helper_pb2.ModalErrorPayload.FromString(ev.payload.value)
        self.assertEqual((p.error_type, p.Title, p.Body, p.ErrorDetail),
                         (helper_pb2.MET_WARNING, "Título", "Body text", "detail"))
        empty = GOLDEN["watch_event_empty"]
        self.assertEqual(len(empty), 28)
        self.assertEqual(empty, bytes([0x12, 0x1a, 0x0a, 0x18]) + b"helper.ModalErrorPayload")


class Rpc(unittest.TestCase):
    def setUp(self):
        self.server = subprocess.Popen([ARGS.server], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.server.stdout.readline()
        self.assertTrue(line.startswith("PORT "), line)
        import grpc
        self.grpc = grpc
        self.channel = grpc.insecure_channel("127.0.0.1:" + line.split()[1])

    def tearDown(self):
        self.channel.close()
        self.server.stdin.close()
        try:
            self.server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.server.kill()
            self.server.wait()
        self.server.stdout.close()

    def call(self, method, req_type, resp_type, stream=False):
        make = self.channel.unary_stream if stream else self.channel.unary_unary
        return make(method, request_serializer=req_type.SerializeToString,
                    response_deserializer=resp_type.FromString)

    def test_statuses(self):
        import tunnel_pb2 as t
        grpc = self.grpc
        run = self.call("/tunnel.RDPTunnel/RunPsScript", t.ExecutionRequest, t.ExecutionMsg, stream=True)
        with self.assertRaises(grpc.RpcError) as cm:
            list(run(t.ExecutionRequest(scriptName="x", args=["a"]), timeout=10))
        self.assertEqual(cm.exception.code(), grpc.StatusCode.UNKNOWN)
        self.assertEqual(cm.exception.details(), "RunPsScript not supported")

        create = self.call("/tunnel.RDPTunnel/CreateSession", t.CreateSessionRequest, t.CreateSessionResponse)
        with self.assertRaises(grpc.RpcError) as cm:
            create(t.CreateSessionRequest(passwordLogin=False), timeout=10)
        self.assertEqual(cm.exception.code(), grpc.StatusCode.INTERNAL)
        self.assertEqual(cm.exception.details(), "Internal Error")

        # The server goes on serving.
        resp = create(t.CreateSessionRequest(passwordLogin=True), timeout=10)
        self.assertEqual(resp.type, t.EMPTY)
        self.assertEqual(len(resp.sessionId), 56)
        cert = self.call("/tunnel.RDPTunnel/GetRDPServerCert", t.RDPServerCertRequest, t.RDPServerCertResponse)
        self.assertEqual(cert(t.RDPServerCertRequest(), timeout=10).fingerprint, b"\x01" * 20)


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    for a in ("--protoc", "--include", "--src", "--golden", "--server"):
        p.add_argument(a, required=True)
    ARGS, rest = p.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
