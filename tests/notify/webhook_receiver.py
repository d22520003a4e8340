#!/usr/bin/python3
"""A webhook receiver for the tests: checks each POST's X-Kivrel-Signature
against the secret, answers 500 to the first --fail requests and 200 after,
and appends each signed body it answered 200 to, as one line, to --out.
Prints its port on the first line of standard output; HTTPS with --cert and
--key; with --hang it answers nothing."""

import argparse
import hashlib
import hmac
import http.server
import ssl
import sys
import time

parser = argparse.ArgumentParser()
parser.add_argument("--secret-file", required=True)
parser.add_argument("--out", required=True)
parser.add_argument("--fail", type=int, default=0)
parser.add_argument("--hang", action="store_true", help="never answer")
parser.add_argument("--cert")
parser.add_argument("--key")
args = parser.parse_args()

with open(args.secret_file, encoding="utf-8") as f:
    secret = f.readline().rstrip("\r\n").encode()
answered = 0


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        global answered
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if args.hang:
            with open(args.out + ".hung", "a", encoding="utf-8") as f:
                f.write("1\n")
            time.sleep(3600)
        wanted = "sha256=" + hmac.new(secret, body, hashlib.sha256).hexdigest()
        signature = self.headers.get("X-Kivrel-Signature", "")
        if not hmac.compare_digest(signature, wanted):
            with open(args.out + ".refused", "a", encoding="utf-8") as f:
                f.write(signature + "\n")
            self.send_response(401)
        elif answered < args.fail:
            answered += 1
            self.send_response(500)
        else:
            answered += 1
            with open(args.out, "ab") as f:
                f.write(body.rstrip(b"\n") + b"\n")
            self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *_):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
if args.cert:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
try:
    server.serve_forever()
except KeyboardInterrupt:
    pass
sys.exit(0)
