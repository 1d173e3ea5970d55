#!/usr/bin/python3
"""A file server for tests, on 127.0.0.1: update feeds and downloads.

It serves GET and HEAD from a folder the test fills, over HTTPS with a
certificate of a test CA made at start (or over plain HTTP with --plain).
The test drives it through standard input, one JSON command a line, and
reads one JSON answer a line from standard output: the request log and
scripted replies (statuses, redirects, oversized bodies with or without a
length, a delay, a stall in the middle of a body). The first output line is
"listening <port>".
"""
import argparse
import json
import os
import threading
import time
from http.server import BaseHTTPRequestHandler

from scripted_https import rule_command, serve, take_rule


class State:
    def __init__(self, root):
        self.lock = threading.Lock()
        self.root = os.path.realpath(root)
        self.log = []
        self.rules = []

    def take_rule(self, method, path):
        return take_rule(self.lock, self.rules, method, path)


STATE = None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeFiles/1"
    sys_version = ""

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=(), length=True, stall_after=-1, stall_ms=0):
        self.entry["status"] = status
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        # Without a length the body ends where the connection closes.
        if length:
            self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        if self.command == "HEAD" or not body:
            return
        if 0 <= stall_after < len(body):
            self.wfile.write(body[:stall_after])
            self.wfile.flush()
            time.sleep(stall_ms / 1000.0)
            body = body[stall_after:]
        self.wfile.write(body)

    def handle_any(self):
        self.entry = {"method": self.command, "path": self.path, "status": None,
                      "user_agent": self.headers.get("User-Agent")}
        with STATE.lock:
            STATE.log.append(self.entry)
        rule = STATE.take_rule(self.command, self.path)
        stall = {}
        if rule:
            if rule.get("delay_ms"):
                time.sleep(rule["delay_ms"] / 1000.0)
            stall = {"stall_after": rule.get("stall_after", -1), "stall_ms": rule.get("stall_ms", 0)}
            if rule.get("status"):
                content = bytes.fromhex(rule.get("body", ""))
                if not content and rule.get("body_size"):
                    content = b"x" * rule["body_size"]
                headers = list(rule.get("headers", {}).items())
                return self.reply(rule["status"], content, headers,
                                  length=not rule.get("no_length"), **stall)
        if self.command not in ("GET", "HEAD"):
            return self.reply(405)
        # Files of the folder only: no way out of it, no listing.
        relative = self.path.split("?", 1)[0].lstrip("/")
        path = os.path.realpath(os.path.join(STATE.root, relative))
        if not path.startswith(STATE.root + os.sep) or not os.path.isfile(path):
            return self.reply(404)
        with open(path, "rb") as f:
            content = f.read()
        length = not (rule and rule.get("no_length"))
        self.reply(200, content, [("Content-Type", "application/octet-stream")], length=length, **stall)

    do_GET = do_HEAD = do_POST = do_PUT = do_DELETE = handle_any


def command(line):
    request = json.loads(line)
    op = request.get("op")
    with STATE.lock:
        answer = rule_command(STATE, op, request)
    return answer if answer is not None else {"ok": False, "error": "unknown op"}


def main():
    global STATE
    parser = argparse.ArgumentParser()
    parser.add_argument("--folder", required=True, help="where the test CA and certificate go")
    parser.add_argument("--root", required=True, help="the folder whose files are served")
    parser.add_argument("--plain", action="store_true", help="plain HTTP instead of HTTPS")
    args = parser.parse_args()
    STATE = State(args.root)
    serve(Handler, args.folder, args.plain, "Test file server CA", command)


if __name__ == "__main__":
    main()
