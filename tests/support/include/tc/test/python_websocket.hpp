// The WebSocket echo of the small Python web apps of the tests and benches,
// written ahead of their own scripts: `websocket_echo(handler)` answers the
// upgrade request a BaseHTTPRequestHandler holds, then sends every text or
// binary frame back with "echo: " in front, one at a time, until a close.
#pragma once

namespace tc::test {

inline constexpr char kPythonWebSocketEcho[] = R"PY(
import base64 as _base64, hashlib as _hashlib, struct as _struct

def websocket_echo(handler):
    key = handler.headers.get("Sec-WebSocket-Key", "")
    guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
    accept = _base64.b64encode(_hashlib.sha1((key + guid).encode()).digest()).decode()
    handler.send_response(101)
    handler.send_header("Upgrade", "websocket")
    handler.send_header("Connection", "Upgrade")
    handler.send_header("Sec-WebSocket-Accept", accept)
    handler.end_headers()
    handler.wfile.flush()
    while True:
        head = handler.rfile.read(2)
        if len(head) < 2:
            break
        opcode, length = head[0] & 0x0F, head[1] & 0x7F
        if length == 126:
            length = _struct.unpack(">H", handler.rfile.read(2))[0]
        elif length == 127:
            length = _struct.unpack(">Q", handler.rfile.read(8))[0]
        mask = handler.rfile.read(4) if head[1] & 0x80 else b"\0\0\0\0"
        data = bytes(b ^ mask[i % 4] for i, b in enumerate(handler.rfile.read(length)))
        if opcode == 8:
            handler.wfile.write(b"\x88\x00")
            break
        reply = b"echo: " + data
        frame = bytes([0x80 | opcode])
        frame += bytes([len(reply)]) if len(reply) < 126 else b"\x7e" + _struct.pack(">H", len(reply))
        handler.wfile.write(frame + reply)
        handler.wfile.flush()
    handler.close_connection = True
)PY";

}  // namespace tc::test
