#!/usr/bin/python3
"""Prints the messages saved by smtp_receiver.py as JSON lines, as a mail
reader decodes them: envelope, From, To, Subject and the plain-text body."""

import email
import email.policy
import json
import sys

for path in sys.argv[1:]:
    with open(path, "rb") as f:
        message = email.message_from_binary_file(f, policy=email.policy.default)
    print(json.dumps({
        "envelope_to": message["X-Envelope-To"],
        "from": message["From"],
        "to": message["To"],
        "subject": str(message["Subject"]),
        "charset": message.get_content_charset(),
        "body": message.get_content(),
    }, ensure_ascii=False))
