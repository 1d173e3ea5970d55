/*
 * Writes a Python web server to a script file, runs it as a child process and learns its port from
 * the first line it prints. The server offers one page with many scripts, styles, images and a
 * font, and another that also keeps an event stream and a WebSocket open; both report their
 * outcome in the document title. It counts connections, requests and 304 answers as it serves, and
 * counts() fetches those numbers over HTTP.
 */
#include "tc/test/page_site.hpp"

#include "tc/test/python_websocket.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace tc::test {
namespace {

// One generator with a fixed seed yields all sizes and contents in turn, so runs on the same
// Python serve the same scripts, styles and images, and an added or moved draw changes whatever
// follows it. An image of side 18 holds 18 * (1 + 18 * 3) = 990 bytes of rows. Scripts, styles and
// the font are immutable, so a browser can reuse them without asking, while images are revalidated
// by ETag and can give a 304. Both pages are filled in with the % operator, so a literal percent
// sign in their templates must be doubled, as in the row index of the app page.
const char kScript[] = R"PY(
import glob, random, struct, sys, threading, time, zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

SCRIPTS, STYLES, IMAGES = 60, 30, 59
IMMUTABLE = "public, max-age=31536000, immutable"
rng = random.Random(53)

def filler(size, comment):
    words = ["const", "value", "render", "state", "props", "return", "function", "element", "update"]
    out, length = [], 0
    while length < size:
        line = comment % " ".join(rng.choice(words) for _ in range(12))
        out.append(line)
        length += len(line) + 1
    return "\n".join(out)

def png(width, height):
    # Noise, stored: the size is what the pixels are, as photos and icons are.
    rows = b"".join(b"\0" + rng.randbytes(width * 3) for _ in range(height))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows, 0)) + chunk(b"IEND", b""))

files = {}  # path: (body, content type, cache control, etag)
for i in range(SCRIPTS):
    size = 400_000 if i == 0 else rng.randint(2_000, 12_000)
    body = "window.benchScripts = (window.benchScripts || 0) + 1;\n" + filler(size, "// %s")
    files["/static/app-%03d.js" % i] = (body.encode(), "application/javascript", IMMUTABLE, None)
for i in range(STYLES):
    size = 100_000 if i == 0 else rng.randint(1_000, 4_000)
    head = "@font-face { font-family: BenchFont; src: url(/static/font.ttf); }\n" if i == 0 else ""
    body = head + ".style-%03d { margin: 1px; }\n" % i + filler(size, "/* %s */")
    files["/static/style-%03d.css" % i] = (body.encode(), "text/css", IMMUTABLE, None)
for i in range(IMAGES):
    side = rng.randint(18, 118)
    body = png(side, side)
    files["/img/pic-%03d.png" % i] = (body, "image/png", "no-cache", '"%d-%d"' % (i, len(body)))
fonts = glob.glob("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf") or sorted(glob.glob("/usr/share/fonts/**/*.ttf", recursive=True))
with open(fonts[0], "rb") as font:
    files["/static/font.ttf"] = (font.read(), "font/ttf", IMMUTABLE, None)

page = ["<!doctype html><html><head><meta charset=utf-8><title>Bench app</title>"]
page += ['<link rel=stylesheet href="/static/style-%03d.css">' % i for i in range(STYLES)]
page += ['<script defer src="/static/app-%03d.js"></script>' % i for i in range(SCRIPTS)]
page.append("</head><body><h1 style='font-family: BenchFont'>Bench app</h1><div>")
page += ['<img alt="" src="/img/pic-%03d.png">' % i for i in range(IMAGES)]
page.append("""</div><script>
const tag = location.search;
const echoed = new Promise((resolve, reject) => {
  const socket = new WebSocket("ws://" + location.host + "/ws");
  socket.onopen = () => socket.send("ping");
  socket.onmessage = event => { resolve(event.data); socket.close(); };
  socket.onerror = () => reject(new Error("websocket"));
});
const loaded = new Promise(resolve => addEventListener("load", resolve));
Promise.all([loaded, echoed, document.fonts.load("16px BenchFont")]).then(([, echo, faces]) => {
  const images = [...document.images];
  const sheets = [...document.styleSheets].filter(sheet => sheet.cssRules.length > 0);
  const fault =
      window.benchScripts !== %d ? "scripts " + window.benchScripts :
      sheets.length !== %d ? "styles " + sheets.length :
      images.length !== %d || !images.every(image => image.complete && image.naturalWidth > 0) ? "images" :
      echo !== "echo: ping" ? "websocket " + echo :
      faces.length !== 1 ? "font" : "";
  document.title = (fault ? "failed " + fault : "done " + performance.now().toFixed(1) + " " + performance.timeOrigin.toFixed(1)) + " " + tag;
}, error => { document.title = "failed " + error.message + " " + tag; });
</script></body></html>""" % (SCRIPTS, STYLES, IMAGES))
index = "\n".join(page).encode()

# An app page of the kind people keep open: its scripts, a table it keeps
# up to date from an event stream, and a WebSocket that stays open.
app = ["<!doctype html><html><head><meta charset=utf-8><title>App</title>"]
app += ['<link rel=stylesheet href="/static/style-%03d.css">' % i for i in range(STYLES)]
app += ['<script defer src="/static/app-%03d.js"></script>' % i for i in range(SCRIPTS)]
app.append("""</head><body><h1>App</h1><table id=rows></table><script>
const tag = location.search;
const rows = document.getElementById("rows");
for (let i = 0; i < 400; i++) {
  const row = rows.insertRow();
  for (let j = 0; j < 6; j++) row.insertCell().textContent = "cell " + i + "." + j;
}
let events = 0, echoes = 0;
const ticked = new Promise(resolve => {
  new EventSource("/events").onmessage = event => {
    rows.rows[events++ %% 400].cells[0].textContent = event.data;
    resolve();
  };
});
const echoed = new Promise((resolve, reject) => {
  const socket = new WebSocket("ws://" + location.host + "/ws");
  socket.onopen = () => {
    socket.send("ping");
    setInterval(() => socket.send("ping " + echoes), 1000);
  };
  socket.onmessage = event => { rows.rows[echoes++ %% 400].cells[1].textContent = event.data; resolve(); };
  socket.onerror = () => reject(new Error("websocket"));
});
const loaded = new Promise(resolve => addEventListener("load", resolve));
Promise.all([loaded, ticked, echoed]).then(() => {
  document.title = (window.benchScripts === %d ? "app live" : "failed scripts " + window.benchScripts) + " " + tag;
}, error => { document.title = "failed " + error.message + " " + tag; });
</script></body></html>""" % SCRIPTS)
app_page = "\n".join(app).encode()

def event_stream(handler):
    # Chunked, one event every half second, until the page goes.
    handler.send_response(200)
    handler.send_header("Content-Type", "text/event-stream")
    handler.send_header("Cache-Control", "no-store")
    handler.send_header("Transfer-Encoding", "chunked")
    handler.end_headers()
    n = 0
    try:
        while True:
            data = ("data: tick %d\n\n" % n).encode()
            handler.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            handler.wfile.flush()
            n += 1
            time.sleep(0.5)
    except OSError:
        pass
    handler.close_connection = True

lock = threading.Lock()
counts = {"connections": 0, "requests": 0, "not_modified": 0}

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    wbufsize = 1 << 16
    disable_nagle_algorithm = True
    def log_message(self, *args):
        pass
    def setup(self):
        super().setup()
        with lock:
            counts["connections"] += 1
    def reply(self, status, content_type, body, cache, etag=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", cache)
        if etag:
            self.send_header("ETag", etag)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
    def do_HEAD(self):
        self.do_GET()
    def do_GET(self):
        path = urlsplit(self.path).path
        if path == "/counts":
            with lock:
                text = "%d %d %d" % (counts["connections"], counts["requests"], counts["not_modified"])
            return self.reply(200, "text/plain", text.encode(), "no-store")
        if path == "/ws":
            return websocket_echo(self)
        if path == "/events":
            return event_stream(self)
        with lock:
            counts["requests"] += 1
        if path == "/":
            return self.reply(200, "text/html; charset=utf-8", index, "no-cache")
        if path == "/app":
            return self.reply(200, "text/html; charset=utf-8", app_page, "no-cache")
        if path not in files:
            return self.send_error(404)
        body, content_type, cache, etag = files[path]
        if etag and self.headers.get("If-None-Match") == etag:
            with lock:
                counts["not_modified"] += 1
            self.send_response(304)
            self.send_header("Cache-Control", cache)
            self.send_header("ETag", etag)
            self.end_headers()
            return
        self.reply(200, content_type, body, cache, etag)

class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128
    def handle_error(self, request, client_address):
        # A page that goes ends its event stream and WebSocket mid-write.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)

server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

}  // namespace

// The script binds port 0 on the loopback interface, so the system picks a free port and several
// sites can run side by side. No exception is thrown here when the server prints nothing: the
// constructor then returns without setting port_.
PageSite::PageSite() {
  const auto script = dir_ / "page_site.py";
  // kScript calls websocket_echo without defining it, so the text written before it has to. The
  // stream is a temporary that is destroyed at the end of this statement, which flushes and closes
  // the file before Python opens it.
  std::ofstream(script) << kPythonWebSocketEcho << kScript;
  ChildOptions options;
  // The port comes back through this pipe. The script flushes after printing it, because Python
  // buffers output to a pipe and the line would otherwise stay there while the server runs.
  options.pipe_stdout = true;
  child_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/python3", script.string()}, options);
  // The port is printed after the contents are built and the socket is listening, so a line read
  // here means that the site accepts connections. The long limit leaves time for generating the
  // files and reading the font.
  std::string line;
  // stoi throws if the line does not start with a number.
  if (child_->read_line(line, std::chrono::seconds(60))) port_ = std::stoi(line);
}

PageSite::~PageSite() = default;

// The script answers /counts, /ws and /events before it raises the request count, so asking for
// the numbers leaves requests unchanged. The connection that asks is already counted when the
// reply is made, though: on a fresh site the first call gives 1 0 0 and the second 2 0 0. A test
// that compares two results has to allow for that extra connection. A 304 answer counts in both
// requests and not_modified, and a 404 counts as a request too.
PageSite::Counts PageSite::counts() const {
  // The noproxy option makes curl ignore proxy settings from the environment, which could
  // otherwise send this request somewhere other than the local server.
  const auto result =
      run_command({"/usr/bin/curl", "-sS", "--noproxy", "*", "http://127.0.0.1:" + std::to_string(port_) + "/counts"});
  Counts counts;
  // The order must match the three numbers that the script formats for /counts: connections,
  // requests, not modified.
  std::istringstream(result.out) >> counts.connections >> counts.requests >> counts.not_modified;
  return counts;
}

}  // namespace tc::test
