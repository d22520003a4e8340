#!/usr/bin/python3
"""An SMTP server for the tests (aiosmtpd): each message it takes is saved
as DIR/N.eml. With --cert and --key it offers STARTTLS and asks for it, or
with --implicit-tls speaks TLS from the start; with
--user and --password-file it takes only that login, over TLS. Prints its
port on the first line of standard output."""

import argparse
import os
import signal
import socket
import ssl
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

parser = argparse.ArgumentParser()
parser.add_argument("--dir", required=True)
parser.add_argument("--cert")
parser.add_argument("--key")
parser.add_argument("--implicit-tls", action="store_true", help="TLS from the start")
parser.add_argument("--user")
parser.add_argument("--password-file")
args = parser.parse_args()


class Saver:
    count = 0

    async def handle_DATA(self, server, session, envelope):
        Saver.count += 1
        path = os.path.join(args.dir, "%d.eml" % Saver.count)
        with open(path + ".part", "wb") as f:
            f.write(b"X-Envelope-From: " + envelope.mail_from.encode() + b"\r\n")
            f.write(b"X-Envelope-To: " + ",".join(envelope.rcpt_tos).encode() + b"\r\n")
            f.write(envelope.original_content)
        os.rename(path + ".part", path)
        return "250 OK"


def authenticator(server, session, envelope, mechanism, auth_data):
    with open(args.password_file, encoding="utf-8") as f:
        password = f.readline().rstrip("\r\n")
    ok = (isinstance(auth_data, LoginPassword) and auth_data.login.decode() == args.user
          and auth_data.password.decode() == password)
    return AuthResult(success=ok, handled=False)


with socket.socket() as probe:
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
options = {}
if args.cert:
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)
    if args.implicit_tls:
        options.update(ssl_context=context)
    else:
        options.update(tls_context=context, require_starttls=True)
if args.user:
    # aiosmtpd counts only STARTTLS as TLS for a login; with TLS from the
    # start the whole connection is.
    options.update(authenticator=authenticator, auth_required=True,
                   auth_require_tls=bool(args.cert) and not args.implicit_tls)
controller = Controller(Saver(), hostname="127.0.0.1", port=port, server_hostname="localhost",
                        **options)
controller.start()
print(port, flush=True)
done = threading.Event()
signal.signal(signal.SIGTERM, lambda *_: done.set())
signal.signal(signal.SIGINT, lambda *_: done.set())
done.wait()
controller.stop()
