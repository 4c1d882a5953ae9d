#!/usr/bin/env python3
"""A small collection endpoint for the demo: plain HTTP on 127.0.0.1.

  endpoint.py --dir DIR [--port N] [--reject N ...]

Takes ferrowick's uploads (a POST of multipart/form-data with one file part named "report")
and keeps each in DIR: upload number n (counted from 1) as n-report.tar.gz, with the request
line and headers in n-request.txt. It answers "status=OK;<n>", so the daemon records n as the
report's identifier; an upload whose number was given with --reject is answered
"status=FAIL: rejected by the demo endpoint" instead, and its report becomes a dead letter.

Listens on 127.0.0.1 (port 0, the default, picks a free one), writes the port to DIR/port once
it listens, and runs until it is interrupted or terminated.
"""

import argparse
import http.server
import os
import signal
import sys
import threading


def report_part(content_type, body):
    """The content of the part named "report" of a multipart/form-data body, or None."""
    boundary = None
    for param in content_type.split(";")[1:]:
        name, _, value = param.strip().partition("=")
        if name.lower() == "boundary":
            boundary = value.strip('"')
    if not boundary:
        return None
    for part in body.split(b"--" + boundary.encode("latin-1")):
        head, sep, content = part.partition(b"\r\n\r\n")
        if sep and b'name="report"' in head:
            return content[:-2] if content.endswith(b"\r\n") else content
    return None


def make_handler(directory, reject):
    lock = threading.Lock()
    count = [0]

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length)
            with lock:
                count[0] += 1
                n = count[0]
            with open(os.path.join(directory, "%d-request.txt" % n), "w") as f:
                f.write(self.requestline + "\n" + str(self.headers))
            report = report_part(self.headers.get("Content-Type", ""), body)
            if report is None:
                answer = "status=ERROR: no report part"
            else:
                with open(os.path.join(directory, "%d-report.tar.gz" % n), "wb") as f:
                    f.write(report)
                answer = "status=FAIL: rejected by the demo endpoint" if n in reject else "status=OK;%d" % n
            data = answer.encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, fmt, *args):
            sys.stderr.write("endpoint: %s\n" % (fmt % args))

    return Handler


def main():
    ap = argparse.ArgumentParser(description="A demo collection endpoint on 127.0.0.1.")
    ap.add_argument("--dir", required=True, help="where the uploads are kept")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--reject", type=int, action="append", default=[], help="refuse upload number N")
    args = ap.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), make_handler(args.dir, set(args.reject)))
    server.daemon_threads = True
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    port_file = os.path.join(args.dir, "port")
    with open(port_file + ".tmp", "w") as f:
        f.write("%d\n" % server.server_address[1])
    os.rename(port_file + ".tmp", port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
