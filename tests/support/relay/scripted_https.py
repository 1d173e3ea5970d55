"""What the HTTPS test servers beside this file share: a threaded server on
127.0.0.1 with a certificate of a test CA made at start, scripted replies
(rules) matched by method and path, and the command loop on standard input
(one JSON command a line in, one JSON answer a line out, after a first line
"listening <port>")."""
import json
import os
import ssl
import subprocess
import sys
import threading
from http.server import ThreadingHTTPServer


def take_rule(lock, rules, method, path):
    """The first rule for this method and path that has uses left (a copy),
    counting one use; None when no rule matches."""
    with lock:
        for rule in rules:
            if rule.get("method") not in (None, "", method):
                continue
            pattern = rule.get("path", "")
            if rule.get("prefix") and not path.startswith(pattern):
                continue
            if not rule.get("prefix") and pattern and path != pattern:
                continue
            times = rule.get("times", 1)
            if times == 0:
                continue
            if times > 0:
                rule["times"] = times - 1
            return dict(rule)
    return None


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # A client that gave up (a cancelled or timed-out request) is normal here.
        pass


def rule_command(state, op, request):
    """The commands every scripted server takes, under the caller's lock:
    add a rule, clear the rules, read the request log. None for any other op."""
    if op == "rule":
        rule = dict(request)
        del rule["op"]
        state.rules.append(rule)
        return {"ok": True}
    if op == "clear_rules":
        state.rules.clear()
        return {"ok": True}
    if op == "log":
        return {"ok": True, "requests": [dict(entry) for entry in state.log]}
    return None


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def make_certificates(folder, authority):
    """A test CA and a certificate for 127.0.0.1 and localhost signed by it."""
    ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr = os.path.join(folder, "server.key"), os.path.join(folder, "server.csr")
    cert, ext = os.path.join(folder, "server.pem"), os.path.join(folder, "server.ext")
    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *curve, "-keyout", ca_key, "-out", ca, "-days", "2",
            "-subj", "/CN=" + authority,
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", *curve, "-keyout", key, "-out", csr, "-subj", "/CN=localhost")
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
            "-out", cert, "-days", "2", "-extfile", ext)
    return cert, key


def serve(handler, folder, plain, authority, command):
    """Serves with the handler class until standard input ends; `command`
    answers each line of it with a dict."""
    server = Server(("127.0.0.1", 0), handler)
    if not plain:
        cert, key = make_certificates(folder, authority)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("listening %d" % server.server_address[1], flush=True)
    for line in sys.stdin:
        if not line.strip():
            continue
        try:
            answer = command(line)
        except Exception as error:  # a test's mistake: say so and go on
            answer = {"ok": False, "error": repr(error)}
        print(json.dumps(answer), flush=True)
    # Standard input closed: the test is done with the server.
    os._exit(0)
