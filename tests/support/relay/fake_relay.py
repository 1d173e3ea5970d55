#!/usr/bin/python3
"""A pairing relay for tests, on 127.0.0.1.

It speaks the relay API the clients use (create a pairing, post a message,
fetch the next message with 204 when none waits, delete), checks the bearer
rules, and answers over HTTPS with a certificate of a test CA made at start
(or over plain HTTP with --plain). The test drives it through standard
input, one JSON command a line, and reads one JSON answer a line from
standard output: the request log, scripted replies (statuses, redirects,
oversized bodies, delays), expiry and injected messages. The first output
line is "listening <port>".
"""
import argparse
import base64
import json
import secrets
import struct
import threading
import time
from http.server import BaseHTTPRequestHandler

from scripted_https import rule_command, serve, take_rule

PREFIX = "/v1/pairings"
# What the relay accepts in one posted message; the clients seal at most
# 65408 bytes of plaintext into 65436 bytes.
MAX_MESSAGE = 65536


def now_ms():
    return int(time.time() * 1000)


def b64url(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def created_message(expires, pairing_id, own_token, link_token):
    """The unsealed reply to creating a pairing: kind 1, version 2, expiry,
    then three text slots (offset from the message start, length)."""
    header = 36
    texts = [t.encode() for t in (pairing_id, own_token, link_token)]
    slots, data, offset = b"", b"", header
    for text in texts:
        slots += struct.pack("<II", offset, len(text))
        data += text
        offset += len(text)
    return struct.pack("<HHQ", 1, 2, expires) + slots + data


class Pairing:
    def __init__(self, ttl_ms):
        self.id = b64url(secrets.token_bytes(18))
        self.own_token = b64url(secrets.token_bytes(32))
        self.link_token = b64url(secrets.token_bytes(32))
        self.expires = now_ms() + ttl_ms
        self.deleted = False
        # Messages waiting for each holder, keyed by the token that fetches them.
        self.inbox = {self.own_token: [], self.link_token: []}

    def other(self, token):
        return self.link_token if token == self.own_token else self.own_token


class Relay:
    def __init__(self):
        self.lock = threading.Condition()
        self.pairings = {}
        self.log = []
        self.rules = []
        self.ttl_ms = 10 * 60 * 1000
        self.hold_ms = 0
        self.expires_override = None

    def take_rule(self, method, path):
        return take_rule(self.lock, self.rules, method, path)


RELAY = Relay()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeRelay/1"
    sys_version = ""

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=(), length=True):
        self.entry["status"] = status
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        # Without a length the body ends where the connection closes.
        if status != 204 and length:
            self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        if body and status != 204:
            self.wfile.write(body)
        self.close_connection = True

    def handle_any(self):
        self.entry = {"method": self.command, "path": self.path, "status": None,
                      "authorization": None, "accept": None, "content_type": None, "body": ""}
        with RELAY.lock:
            RELAY.log.append(self.entry)
        length = self.headers.get("Content-Length")
        body = b""
        if length is not None:
            try:
                count = int(length)
            except ValueError:
                return self.reply(400)
            if count < 0 or count > 4 * MAX_MESSAGE:
                return self.reply(413)
            body = self.rfile.read(count)
        elif self.headers.get("Transfer-Encoding"):
            return self.reply(411)
        authorization = self.headers.get("Authorization")
        self.entry.update({
            "authorization": authorization,
            "accept": self.headers.get("Accept"),
            "content_type": self.headers.get("Content-Type"),
            "body": body.hex(),
        })
        rule = RELAY.take_rule(self.command, self.path)
        if rule:
            delay = rule.get("delay_ms", 0)
            if delay:
                time.sleep(delay / 1000.0)
            if rule.get("status"):
                content = bytes.fromhex(rule.get("body", ""))
                if not content and rule.get("body_size"):
                    content = b"x" * rule["body_size"]
                headers = list(rule.get("headers", {}).items())
                return self.reply(rule["status"], content, headers,
                                  length=not rule.get("no_length"))
        self.serve(authorization, body)

    def serve(self, authorization, body):
        path = self.path
        if path == PREFIX:
            if self.command != "POST":
                return self.reply(405)
            # Creating a pairing is anonymous: a token here is a client fault.
            if authorization is not None:
                return self.reply(400)
            with RELAY.lock:
                pairing = Pairing(RELAY.ttl_ms)
                if RELAY.expires_override is not None:
                    pairing.expires = RELAY.expires_override
                RELAY.pairings[pairing.id] = pairing
            content = created_message(pairing.expires, pairing.id, pairing.own_token,
                                      pairing.link_token)
            return self.reply(201, content, [("Content-Type", "application/octet-stream")])
        if not path.startswith(PREFIX + "/"):
            return self.reply(404)
        rest = path[len(PREFIX) + 1:].split("/")
        messages = len(rest) == 2 and rest[1] == "messages"
        if not (len(rest) == 1 or messages):
            return self.reply(404)
        with RELAY.lock:
            pairing = RELAY.pairings.get(rest[0])
            if pairing is None:
                return self.reply(404)
            if pairing.deleted or now_ms() >= pairing.expires:
                return self.reply(410)
            if authorization is None or not authorization.startswith("Bearer "):
                return self.reply(401, b"", [("WWW-Authenticate", "Bearer")])
            token = authorization[len("Bearer "):]
            if token not in pairing.inbox:
                return self.reply(403)
            if not messages:
                if self.command != "DELETE":
                    return self.reply(405)
                pairing.deleted = True
                RELAY.lock.notify_all()
                return self.reply(204)
            if self.command == "POST":
                if not body or len(body) > MAX_MESSAGE:
                    return self.reply(400 if not body else 413)
                pairing.inbox[pairing.other(token)].append(body)
                RELAY.lock.notify_all()
                return self.reply(202, b"queued")
            if self.command != "GET":
                return self.reply(405)
            deadline = time.monotonic() + RELAY.hold_ms / 1000.0
            inbox = pairing.inbox[token]
            while not inbox and not pairing.deleted:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                RELAY.lock.wait(left)
            if pairing.deleted:
                return self.reply(410)
            if not inbox:
                return self.reply(204)
            message = inbox.pop(0)
        return self.reply(200, message, [("Content-Type", "application/octet-stream")])

    do_GET = do_POST = do_DELETE = do_PUT = do_PATCH = handle_any


def command(line):
    request = json.loads(line)
    op = request.get("op")
    with RELAY.lock:
        answer = rule_command(RELAY, op, request)
        if answer is not None:
            return answer
        if op == "set":
            if "ttl_ms" in request:
                RELAY.ttl_ms = request["ttl_ms"]
            if "hold_ms" in request:
                RELAY.hold_ms = request["hold_ms"]
            if "expires_ms" in request:
                RELAY.expires_override = request["expires_ms"]
        elif op == "expire":
            RELAY.pairings[request["id"]].expires = now_ms()
            RELAY.lock.notify_all()
        elif op == "inject":
            pairing = RELAY.pairings[request["id"]]
            sender = pairing.own_token if request["from"] == "own" else pairing.link_token
            pairing.inbox[pairing.other(sender)].append(bytes.fromhex(request["body"]))
            RELAY.lock.notify_all()
        elif op == "pairings":
            return {"ok": True, "pairings": [
                {"id": p.id, "own_token": p.own_token, "link_token": p.link_token,
                 "expires": p.expires, "deleted": p.deleted,
                 "waiting_own": len(p.inbox[p.own_token]),
                 "waiting_link": len(p.inbox[p.link_token])}
                for p in RELAY.pairings.values()]}
        else:
            return {"ok": False, "error": "unknown op"}
    return {"ok": True}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--folder", required=True, help="where the test CA and certificate go")
    parser.add_argument("--plain", action="store_true", help="plain HTTP instead of HTTPS")
    args = parser.parse_args()
    serve(Handler, args.folder, args.plain, "Test pairing relay CA", command)


if __name__ == "__main__":
    main()
