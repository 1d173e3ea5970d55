"""The home application's download site for tests: HTTPS on 127.0.0.1 on a
port of the system's choice (printed as the first line), serving the files
of a folder under /tovel-dunes/latest/. Beside a file NAME:
  NAME.status    answer with that status instead
  NAME.location  answer 302 with that Location
  NAME.nolength  send the body without a length, then close
  NAME.truncate  promise more bytes than are sent, then close
  NAME.delay     wait that many seconds before answering
Every request path is appended to requests.log in the folder."""
import http.server
import os
import ssl
import sys
import time

root, certificate, key = sys.argv[1:4]
prefix = "/tovel-dunes/latest/"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        with open(os.path.join(root, "requests.log"), "a") as log:
            log.write(self.path + "\n")
        name = self.path[len(prefix):] if self.path.startswith(prefix) else ""
        path = os.path.join(root, name)
        if not name or "/" in name or name.startswith(".") or name == "requests.log":
            return self.answer(404, b"not here")
        if os.path.exists(path + ".delay"):
            with open(path + ".delay") as f:
                time.sleep(float(f.read()))
        if os.path.exists(path + ".status"):
            with open(path + ".status") as f:
                return self.answer(int(f.read()), b"refused")
        if os.path.exists(path + ".location"):
            with open(path + ".location") as f:
                return self.answer(302, b"moved", {"Location": f.read().strip()})
        if not os.path.isfile(path):
            return self.answer(404, b"not here")
        with open(path, "rb") as f:
            body = f.read()
        if os.path.exists(path + ".nolength"):
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True
            return
        if os.path.exists(path + ".truncate"):
            self.send_response(200)
            self.send_header("Content-Length", str(len(body) + 100))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True
            return
        self.answer(200, body)

    def answer(self, status, body, headers=None):
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *arguments):
        pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def get_request(self):
        connection, address = super().get_request()
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(certificate, key)
        # The handshake runs on the request's own thread.
        return context.wrap_socket(connection, server_side=True, do_handshake_on_connect=False), address

    def handle_error(self, request, client_address):
        pass


server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
