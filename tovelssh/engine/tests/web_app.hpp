// A small web app on the server's side for proxy tests and benchmarks: a
// Python HTTP/1.1 server (keep-alive) on 127.0.0.1 (or another address) with
// a free port, or on a Unix socket, started as a child process that prints
// its port. Routes:
//   /hello          a fixed page with Content-Length
//   /               an HTML page with a title (for browsers)
//   /echo           POST: the request body back, with its length
//   /chunked        a chunked body of three pieces
//   /close          a body without length, ended by closing the connection
//   /peer           the client port of the server's connection (on a Unix
//                   socket the connection's number; shows reuse)
//   /big?n=BYTES    n bytes of 'x' with Content-Length
//   /pattern?n=BYTES  n bytes with Content-Length, byte i being i % 251 (so
//                   a lost, doubled or misplaced piece shows)
//   /ws             WebSocket echo (text and binary frames, one at a time)
//   /cut-head       half a response head, then the connection closes
//   /cut-body       a head promising 100 bytes, 10 of them, then the close
#ifndef TOVELSSH_WEB_APP_HPP
#define TOVELSSH_WEB_APP_HPP

#include "tc/test/process.hpp"
#include "tc/test/python_websocket.hpp"

#include <sys/types.h>

#include <fstream>
#include <memory>
#include <string>

namespace web_app {

inline const char kScript[] = R"PY(
import socket, sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit, parse_qs

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    connections = 0
    def setup(self):
        Handler.connections += 1
        self.connection_number = Handler.connections
        super().setup()
    # One write per response (flushed after each), without Nagle's delay.
    wbufsize = 1 << 16
    disable_nagle_algorithm = True
    def log_message(self, *args):
        pass
    def send_body(self, body, content_type="text/plain"):
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b""):
                        pass
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length", "0")))
    def do_HEAD(self):
        self.do_GET()
    def do_GET(self):
        url = urlsplit(self.path)
        if url.path == "/hello":
            self.send_body(b"hello world\n")
        elif url.path == "/":
            self.send_body(b"<!doctype html><html><head><title>Web App Home</title></head>"
                           b"<body><h1 id='greeting'>Hello from the web app</h1></body></html>",
                           "text/html; charset=utf-8")
        elif url.path == "/peer":
            peer = self.client_address[1] if self.client_address else self.connection_number
            self.send_body(str(peer).encode())
        elif url.path in ("/big", "/pattern"):
            n = int(parse_qs(url.query).get("n", ["0"])[0])
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(n))
            self.end_headers()
            # About 1 MiB; the pattern's is a whole number of its periods.
            block = b"x" * (1 << 20) if url.path == "/big" else bytes(range(251)) * 4177
            while n > 0:
                piece = block[:min(n, len(block))]
                self.wfile.write(piece)
                n -= len(piece)
        elif url.path == "/chunked":
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for piece in (b"first ", b"second ", b"third"):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        elif url.path == "/close":
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"until the end of the stream")
            self.wfile.flush()
            self.close_connection = True
        elif url.path == "/ws":
            websocket_echo(self)
        elif url.path in ("/cut-head", "/cut-body"):
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Ty" if url.path == "/cut-head" else
                             b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b")
            self.wfile.flush()
            self.close_connection = True
        else:
            self.send_error(404)
    def do_POST(self):
        body = self.read_body()
        self.send_body(b"got %d bytes: " % len(body) + body)

bind = sys.argv[1] if len(sys.argv) > 1 else "127.0.0.1"
if bind.startswith("/"):
    import os, socketserver
    class UnixServer(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
        daemon_threads = True
    Handler.disable_nagle_algorithm = False
    if os.path.exists(bind):
        os.unlink(bind)
    server = UnixServer(bind, Handler)
    os.chown(bind, int(sys.argv[2]), -1)
    os.chmod(bind, 0o600)
    print("listening", flush=True)
else:
    server = ThreadingHTTPServer((bind, 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

// The running app; stopped with the object. bind: the address to listen
// on, or the path of a Unix socket (given to owner, mode 0600).
class WebApp {
 public:
  explicit WebApp(const std::string& bind = "127.0.0.1", uid_t owner = 0) {
    const auto script = dir_ / "web_app.py";
    std::ofstream(script) << tc::test::kPythonWebSocketEcho << kScript;
    tc::test::ChildOptions options;
    options.pipe_stdout = true;
    child_ = std::make_unique<tc::test::Child>(
        std::vector<std::string>{"/usr/bin/python3", script.string(), bind, std::to_string(owner)}, options);
    std::string line;
    if (!child_->read_line(line)) return;
    listening_ = true;
    if (line != "listening") port_ = std::stoi(line);
  }
  int port() const { return port_; }
  pid_t pid() const { return child_ ? child_->pid() : 0; }
  bool listening() const { return listening_; }

 private:
  tc::test::TempDir dir_;
  std::unique_ptr<tc::test::Child> child_;
  int port_ = 0;
  bool listening_ = false;
};

}  // namespace web_app

#endif
