#!/usr/bin/env python3
"""A scripted collection endpoint on 127.0.0.1 for the delivery tests and benchmarks.

  endpoint.py serve --dir DIR [--cert PEM --key PEM [--tls-max 1.2]] [--discard]
      Listens on an ephemeral port of 127.0.0.1 (HTTP, or HTTPS with the certificate) and
      prints "PORT <n>" on standard output. Ends when its standard input closes.

      Request n (counted from 1 over all connections) is answered as DIR/plan.json says:
        {"base": B, "responses": [R1, R2, ...]}
      request n takes R[n - B] (1-based), the last one once the list is used up. A response:
        status, reason          the status line (default 200 OK)
        headers                 {name: value} or [[name, value], ...]; values are written as
                                Latin-1 bytes
        body, body_times        the body text, repeated body_times times (default once)
        hang_before_body: true  answer nothing after the head; the body is drained slowly
                                until the client goes away
        hang: true              read the whole request, then wait until the client goes away
                                (a server that accepts and never answers)
        close: true             read the whole request, then close without an answer
        reset_after: N          read the head and at most N bytes of the body, then reset the
                                connection (RST) in the middle of the upload
        cut_body_after: N       send the answer's head and the first N bytes of its body, then
                                reset the connection
        trickle: S              send the answer one byte every S seconds (stopping when the
                                client goes away)
        unsolicited: R          after the answer, write a second answer R (status, reason,
                                headers, body) that no request asked for, on the same
                                connection: in the same write, or with unsolicited_after: S
                                in a write of its own S seconds later (0: at once); then go
                                on reading the next request
      A large body_times is streamed in pieces, never held whole.
      Without a plan every request gets 200 "status=OK".

      For each request it writes, before answering:
        req-<n>.head            the request line and headers as received
        req-<n>.body            the body as received (not with --discard)
        req-<n>.json            {"connection", "body_length", "alpn", "tls_version",
                                "head_time" (wall clock seconds when the head arrived)}, last
      and, for a request it waited on, "closed-<n>" once the client has gone. A TLS handshake
      that fails adds a line to "handshake-failures".

  endpoint.py pki DIR
      Makes a throw-away certificate authority and a server certificate for 127.0.0.1 in DIR:
      ca.pem, server.pem, server.key, crl-empty.pem (revokes nothing), crl-revoked.pem
      (revokes server.pem), other-ca.pem (a second authority that signed nothing),
      expired.pem and expired.key (signed by ca.pem for 127.0.0.1, valid only in January 2020).
"""

import argparse
import json
import os
import struct
import socket
import ssl
import subprocess
import sys
import threading
import time

lock = threading.Lock()
request_count = 0


def write_atomic(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.rename(tmp, path)


def plan_for(directory, n):
    try:
        with open(os.path.join(directory, "plan.json"), "rb") as f:
            plan = json.load(f)
    except FileNotFoundError:
        return {}
    responses = plan.get("responses") or [{}]
    i = n - plan.get("base", 0) - 1
    return responses[max(0, min(i, len(responses) - 1))]


def wait_until_gone(sock):
    """Blocks until the peer has closed its side (or reset). What it still sends is read
    slowly (about 8 MB/s) and dropped: a peer's close only arrives behind the data it had sent."""
    while True:
        try:
            data = sock.recv(16384)
        except (OSError, ssl.SSLError):
            return
        if not data:
            return
        time.sleep(0.002)


def reset(sock):
    """Closes with a reset (RST) instead of an orderly end."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


def body_pieces(body, times):
    """The body repeated `times` times, as pieces of about 1 MiB at most."""
    if not body or times <= 0:
        return
    per = max(1, min(times, (1 << 20) // len(body)))
    piece = body * per
    while times > 0:
        n = min(per, times)
        yield piece if n == per else body * n
        times -= n


def content_length(head):
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return int(value.strip())
    return 0


def answer_parts(plan):
    """The head of the answer a response object describes, its body and the body's repeat count."""
    status = plan.get("status", 200)
    reason = plan.get("reason", "OK")
    body = plan.get("body", "status=OK" if status == 200 else "").encode("latin-1")
    times = plan.get("body_times", 1)
    lines = ["HTTP/1.1 %d %s" % (status, reason)]
    names = set()
    headers = plan.get("headers", [])
    for name, value in headers.items() if isinstance(headers, dict) else headers:
        lines.append("%s: %s" % (name, value))
        names.add(name.lower())
    if "content-length" not in names:
        lines.append("Content-Length: %d" % (len(body) * times))
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"), body, times


def serve_connection(sock, ctx, conn_id, args):
    alpn = None
    version = None
    if ctx is not None:
        try:
            sock = ctx.wrap_socket(sock, server_side=True)
        except (ssl.SSLError, OSError) as e:
            with lock:
                with open(os.path.join(args.dir, "handshake-failures"), "a") as f:
                    f.write(str(e) + "\n")
            sock.close()
            return
        alpn = sock.selected_alpn_protocol()
        version = sock.version()
    buf = b""
    try:
        while True:
            while b"\r\n\r\n" not in buf:
                data = sock.recv(65536)
                if not data:
                    return
                buf += data
            head, _, buf = buf.partition(b"\r\n\r\n")
            head += b"\r\n\r\n"
            head_time = time.time()
            global request_count
            with lock:
                request_count += 1
                n = request_count
            plan = plan_for(args.dir, n)
            base = os.path.join(args.dir, "req-%d" % n)
            write_atomic(base + ".head", head)

            if plan.get("hang_before_body"):
                wait_until_gone(sock)
                write_atomic(os.path.join(args.dir, "closed-%d" % n), b"")
                return

            remaining = content_length(head)
            if "reset_after" in plan:
                remaining = min(remaining, plan["reset_after"])
            received = 0
            out = None if args.discard else open(base + ".body", "wb")
            chunk, buf = buf[:remaining], buf[remaining:]
            while True:
                if out is not None:
                    out.write(chunk)
                received += len(chunk)
                remaining -= len(chunk)
                if remaining <= 0:
                    break
                chunk = sock.recv(min(remaining, 1 << 20))
                if not chunk:
                    break
            if out is not None:
                out.close()
            meta = {"connection": conn_id, "body_length": received, "alpn": alpn, "tls_version": version,
                    "head_time": head_time}
            write_atomic(base + ".json", json.dumps(meta).encode())

            if "reset_after" in plan:
                reset(sock)
                return

            if plan.get("hang"):
                wait_until_gone(sock)
                write_atomic(os.path.join(args.dir, "closed-%d" % n), b"")
                return
            if plan.get("close"):
                return

            answer_head, body, times = answer_parts(plan)
            if "cut_body_after" in plan:
                sock.sendall(answer_head + (body * times)[:plan["cut_body_after"]])
                reset(sock)
                return
            if "trickle" in plan:
                sock.settimeout(plan["trickle"])
                whole = answer_head + body * times
                for i in range(len(whole)):
                    sock.sendall(whole[i:i + 1])
                    try:
                        if sock.recv(1) == b"":
                            return  # the client has gone
                    except socket.timeout:
                        pass
                sock.settimeout(None)
                continue
            if "unsolicited" in plan:
                head, extra_body, extra_times = answer_parts(plan["unsolicited"])
                extra = head + extra_body * extra_times
                whole = answer_head + body * times
                if "unsolicited_after" in plan:
                    sock.sendall(whole)
                    time.sleep(plan["unsolicited_after"])
                    sock.sendall(extra)
                else:
                    sock.sendall(whole + extra)
                continue
            sock.sendall(answer_head)
            for piece in body_pieces(body, times):
                sock.sendall(piece)
    except (OSError, ssl.SSLError):
        return
    finally:
        try:
            sock.close()
        except OSError:
            pass


def serve(args):
    ctx = None
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        ctx.set_alpn_protocols(["h2", "http/1.1"])
        if args.tls_max == "1.2":
            ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(64)
    print("PORT %d" % srv.getsockname()[1], flush=True)

    def watch_stdin():
        try:
            while sys.stdin.buffer.read(4096):
                pass
        finally:
            os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    conn_id = 0
    while True:
        sock, _ = srv.accept()
        # An answer's head and body go out in separate writes: without this the body would wait
        # for the client's delayed acknowledgement of the head (some 40 ms on loopback).
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn_id += 1
        threading.Thread(target=serve_connection, args=(sock, ctx, conn_id, args), daemon=True).start()


def make_pki(d):
    def openssl(*a):
        subprocess.run(["openssl", *a], check=True, cwd=d, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def write(name, text):
        with open(os.path.join(d, name), "w") as f:
            f.write(text)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    ca_ext = ["-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "3",
            "-subj", "/CN=ferrowick test CA", *ca_ext)
    openssl("req", "-x509", *ec, "-keyout", "other-ca.key", "-out", "other-ca.pem", "-days", "3",
            "-subj", "/CN=ferrowick other test CA", *ca_ext)
    openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    write("server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                        "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "3", "-extfile", "server.ext")
    write("ca.cnf", "[ca]\ndefault_ca = fw\n[fw]\ndatabase = index.txt\ncrlnumber = crlnumber\n"
                    "default_md = sha256\ndefault_crl_days = 3\n")
    write("index.txt", "")
    write("crlnumber", "01\n")
    ca = ["-config", "ca.cnf", "-keyfile", "ca.key", "-cert", "ca.pem"]
    openssl("ca", *ca, "-gencrl", "-out", "crl-empty.pem")
    openssl("ca", *ca, "-revoke", "server.pem")
    openssl("ca", *ca, "-gencrl", "-out", "crl-revoked.pem")
    # A certificate for 127.0.0.1 that expired long ago, from the same authority (with a
    # database of its own, so that the revocation lists above stay as they are).
    write("expired.cnf", "[ca]\ndefault_ca = fw\n[fw]\ndatabase = expired-index.txt\nnew_certs_dir = .\n"
                         "serial = expired.srl\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
                         "[any]\ncommonName = supplied\n")
    write("expired-index.txt", "")
    write("expired.srl", "1000\n")
    openssl("req", *ec, "-keyout", "expired.key", "-out", "expired.csr", "-subj", "/CN=127.0.0.1")
    openssl("ca", "-batch", "-notext", "-config", "expired.cnf", "-keyfile", "ca.key", "-cert", "ca.pem",
            "-in", "expired.csr", "-out", "expired.pem", "-startdate", "20200101000000Z",
            "-enddate", "20200201000000Z", "-extfile", "server.ext")


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("serve")
    s.add_argument("--dir", required=True)
    s.add_argument("--cert")
    s.add_argument("--key")
    s.add_argument("--tls-max", choices=["1.2", "1.3"])
    s.add_argument("--discard", action="store_true")
    p = sub.add_parser("pki")
    p.add_argument("dir")
    args = ap.parse_args()
    if args.cmd == "pki":
        make_pki(args.dir)
    else:
        serve(args)


if __name__ == "__main__":
    main()
