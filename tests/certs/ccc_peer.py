#!/usr/bin/env python3
"""An independent end of a TLS channel for the net tests.

It speaks the clear-text preface itself with struct on the raw socket, checks the bytes our
side sends against the expected ones exactly, then wraps the same socket in the ssl module's TLS
(TLS 1.2 at most, a certificate required of the peer, only the picked authority trusted), passes
the handshake byte and the verdicts (--verdict is its own; --version the hello's version byte), and
exchanges "ping" and "pong" unless it rejected us. A verdict 0 on its own certificate is printed as
"VERDICT 0" with exit status 2.

In the server role it listens on 127.0.0.1 at a port of the system's choice and prints
"PORT <n>" first. Exit status 0 when everything matched, 1 with the reason on stderr otherwise.
"""
import argparse
import json
import socket
import ssl
import struct
import sys


def desc(kind, serial, name):
    return struct.pack(">ii64s", kind, serial, name.encode()[:63])


def parse_desc(text):
    kind, serial, name = text.split(",", 2)
    return desc(int(kind), int(serial), name)


def recv_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def fail(why):
    sys.stderr.write(why + "\n")
    sys.exit(1)


def serve_map(channel, answer_file):
    """Reads one request map, prints its keys, and answers get_certs with the JSON map."""
    length = struct.unpack(">i", recv_exactly(channel, 4))[0]
    fields = recv_exactly(channel, length).split(b"\0")
    request = dict(zip(fields[0:-1:2], fields[1::2]))
    print("REQUEST %s" % ",".join(sorted(k.decode() for k in request)), flush=True)
    if b"get_certs" in request:
        with open(answer_file) as f:
            answer = json.load(f)
        body = b"".join(k.encode() + b"\0" + v.encode() + b"\0" for k, v in sorted(answer.items()))
        channel.sendall(struct.pack(">I", len(body)) + body)
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--role", choices=["server", "client"], required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--wanted", default="", help="client role: the wanted client name")
    parser.add_argument("--offer", action="append", default=[], help="kind,serial,name")
    parser.add_argument("--pick", required=True, help="kind,serial,name or 'none'")
    parser.add_argument("--expect-hello", default="", help="our hello, hexadecimal; empty: any client hello")
    parser.add_argument("--expect-pick", required=True, help="our pick, hexadecimal")
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--ca", required=True, help="the one authority to trust, PEM file")
    parser.add_argument("--version", type=int, default=1, help="the version byte of the hello")
    parser.add_argument("--verdict", type=int, default=1, help="the verdict on our certificate")
    parser.add_argument("--answer", default="", help="serve one request map; answer get_certs with this JSON map")
    parser.add_argument("--tls-max", default="1.2", choices=["1.0", "1.1", "1.2"])
    args = parser.parse_args()

    server = args.role == "server"
    if server:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        print("PORT %d" % listener.getsockname()[1], flush=True)
        sock, _ = listener.accept()
        listener.close()
    else:
        sock = socket.create_connection(("127.0.0.1", args.port))

    offers = [parse_desc(o) for o in args.offer]
    if server:
        hello = b"SSLsVc" + struct.pack(">BB", args.version, len(offers))
    else:
        name = args.wanted.encode() + b"\0"
        hello = b"SSLcLnT" + struct.pack(">BH", args.version, len(name)) + name + struct.pack(">B", len(offers))
    sock.sendall(hello + b"".join(offers))

    if args.expect_hello:
        expected = bytes.fromhex(args.expect_hello)
        got = recv_exactly(sock, len(expected))
        if got != expected:
            fail("hello differs: got %s expected %s" % (got.hex(), expected.hex()))
    else:
        # Any well-formed client hello.
        head = recv_exactly(sock, 10)
        if head[:7] != b"SSLcLnT":
            fail("not a client hello: %s" % head.hex())
        recv_exactly(sock, struct.unpack(">H", head[8:10])[0])
        recv_exactly(sock, 72 * recv_exactly(sock, 1)[0])

    pick = b"\0" * 72 if args.pick == "none" else parse_desc(args.pick)
    sock.sendall(pick)
    expected = bytes.fromhex(args.expect_pick)
    got = recv_exactly(sock, 72)
    if got != expected:
        fail("pick differs: got %s expected %s" % (got.hex(), expected.hex()))
    if args.pick == "none" or got == b"\0" * 72:
        return 0

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER if server else ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_REQUIRED
    with open(args.ca) as ca:
        context.load_verify_locations(cadata=ca.read())
    context.load_cert_chain(args.cert, args.key)
    context.set_ciphers("DEFAULT:@SECLEVEL=0")
    versions = {"1.0": ssl.TLSVersion.TLSv1, "1.1": ssl.TLSVersion.TLSv1_1, "1.2": ssl.TLSVersion.TLSv1_2}
    context.minimum_version = ssl.TLSVersion.MINIMUM_SUPPORTED
    context.maximum_version = versions[args.tls_max]
    channel = context.wrap_socket(sock, server_side=server, do_handshake_on_connect=False)
    try:
        channel.do_handshake()
        # The client's byte 0xEA, then the verdicts: the server's first, the client's only when
        # the server speaks version 1 or later, so a version-0 client sends none.
        if server:
            if recv_exactly(channel, 1) != b"\xea":
                fail("no handshake byte")
        else:
            channel.sendall(b"\xea")
        verdict = struct.pack(">B", args.verdict)
        if server or args.version > 0:
            channel.sendall(verdict)
        if not server or args.version > 0:
            got = recv_exactly(channel, 1)
            if got != b"\x01":
                print("VERDICT %d" % got[0], flush=True)
                return 2
        if args.verdict == 0:
            return 0
        if args.answer:
            return serve_map(channel, args.answer)
        if server:
            got = recv_exactly(channel, 4)
            if got != b"ping":
                fail("got %r in place of ping" % got)
            channel.sendall(b"pong")
        else:
            channel.sendall(b"ping")
            got = recv_exactly(channel, 4)
            if got != b"pong":
                fail("got %r in place of pong" % got)
    except (ssl.SSLError, OSError) as error:
        fail("TLS failed: %s" % error)
    return 0


if __name__ == "__main__":
    sys.exit(main())
