"""A stand-in for the home application: answers every request on a Unix
socket with one line of text, and ends by itself after five minutes."""
import http.server
import os
import socketserver
import sys
import threading

path = sys.argv[1]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"hello from the home application"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def address_string(self):
        return "local"

    def log_message(self, *arguments):
        pass


class Server(socketserver.ThreadingUnixStreamServer):
    daemon_threads = True


if os.path.exists(path):
    os.unlink(path)
server = Server(path, Handler)
os.chmod(path, 0o600)
threading.Timer(300, os._exit, [0]).start()
server.serve_forever()
