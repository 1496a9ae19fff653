#!/usr/bin/env python3
"""HTTPS server for the network tests (python3 standard library only).

Started by tests/support/TestServer.cpp, which reads the line "PORT <n>" from stdout. The
server ends when its stdin closes (the test process went away) or when it is killed.

GET serves files below --docroot (URL path = path below the docroot); POST answers with the
file at that path too, 404 when there is none. --control holds:
  rules.json    re-read on every request: {"/url/path" or "*": rule}; a rule has any of
                status, bodyBase64, headers {name: value}, delay (seconds before the headers),
                stallAfter (body bytes sent before the connection is held open, silent),
                truncateAfter (body bytes sent, with the full Content-Length, before closing),
                contentLength (declared instead of the real length; closes after the body),
                chunked (no Content-Length), closeDelimited (no Content-Length, no chunks:
                the body ends when the connection closes), generated (that many bytes of
                filler instead of the file), chunkSize + chunkDelay (a slow body),
                drop (close without any reply), reset (end the connection with a TCP reset:
                before any reply, or after truncateAfter body bytes), times (applies to that many requests only;
                counted per rule id), cutAt (a file's body ends at this offset of the file,
                counted from its first byte whatever range was asked for, and the connection
                closes), ignoreRange (answer a range request with the whole file, 200),
                contentRange (sent instead of the true Content-Range of a 206), etag and
                lastModified (sent instead of the file's own; "" sends none).
                Files are served like a static web server does: with a strong ETag and a
                Last-Modified date, and "Range: bytes=N-" (honoured when an If-Range, if any,
                names the file's ETag or date) answered with 206 and the rest.
  requests.log  one JSON object per line: {"type": "connection", ...} for each TLS handshake,
                {"type": "request", ...} for each request, written before the reply,
                {"type": "reply", "path", "bodyBytes", "complete"} once the body is sent or
                the client has gone.
"""

import argparse
import base64
import json
import os
import select
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CHUNK = 1024 * 1024
HANDSHAKE_TIMEOUT = 20
IDLE_TIMEOUT = 120
STALL_LIMIT = 600

state = threading.local()


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128

    def __init__(self, address, family, context, control):
        self.address_family = family
        self.context = context
        self.control = control
        self.lock = threading.Lock()
        self.rule_uses = {}
        self.connection_serial = 0
        self.reset_refused = False
        self.log_file = open(os.path.join(control, "requests.log"), "a", encoding="utf-8")
        super().__init__(address, Handler)

    def server_bind(self):
        # HTTPServer.server_bind looks the host name up, which can stall without DNS.
        socketserver.TCPServer.server_bind(self)
        self.server_name = "localhost"
        self.server_port = self.server_address[1]

    def log(self, record):
        line = json.dumps(record) + "\n"
        with self.lock:
            self.log_file.write(line)
            self.log_file.flush()

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the connection's own thread, so a slow or failing client
        # never holds up the others.
        with self.lock:
            self.connection_serial += 1
            connection_id = self.connection_serial
        peer = "%s:%d" % (client_address[0], client_address[1])
        try:
            tls = self.context.wrap_socket(request, server_side=True, do_handshake_on_connect=False)
        except OSError:
            request.close()
            return
        try:
            tls.settimeout(HANDSHAKE_TIMEOUT)
            tls.do_handshake()
        except (OSError, ssl.SSLError) as error:
            # A client that gives up during the handshake has not sent its certificate.
            self.log({"type": "connection", "id": connection_id, "peer": peer, "ok": False, "error": str(error),
                      "clientCert": False})
            if self.reset_refused:
                reset_close(tls)
            else:
                linger_close(tls)
            return
        cert = tls.getpeercert()
        self.log({"type": "connection", "id": connection_id, "peer": peer, "ok": True,
                  "tlsVersion": tls.version(), "clientCert": bool(cert), "clientName": common_name(cert)})
        state.connection_id = connection_id
        state.peer = peer
        state.client_cert = bool(cert)
        state.client_name = common_name(cert)
        try:
            tls.settimeout(IDLE_TIMEOUT)
            Handler(tls, client_address, self)
        except (OSError, ssl.SSLError):
            pass
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def shutdown_request(self, request):
        pass  # finish_request closes its own TLS socket

    def take_rule(self, path):
        try:
            with open(os.path.join(self.control, "rules.json"), encoding="utf-8") as f:
                rules = json.load(f)
        except (OSError, ValueError):
            return None
        for key in (path, "*"):
            rule = rules.get(key)
            if not isinstance(rule, dict):
                continue
            if "times" in rule:
                with self.lock:
                    used = self.rule_uses.get(rule.get("id"), 0)
                    if used >= rule["times"]:
                        continue
                    self.rule_uses[rule.get("id")] = used + 1
            return rule
        return None


def common_name(cert):
    for rdn in (cert or {}).get("subject", ()):
        for key, value in rdn:
            if key == "commonName":
                return value
    return None


def linger_close(tls):
    """Closes after a failed handshake without resetting the connection: the client still
    reads the alert instead of a reset."""
    try:
        tls.shutdown(socket.SHUT_WR)
        deadline = time.monotonic() + 2
        tls.settimeout(0.2)
        while time.monotonic() < deadline:
            try:
                if not tls.recv(65536):
                    break
            except socket.timeout:
                continue
    except OSError:
        pass
    finally:
        try:
            tls.close()
        except OSError:
            pass


def reset_close(tls):
    """Ends the connection with a reset: no TLS close_notify, no FIN."""
    try:
        tls.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        tls.close()
    except OSError:
        pass


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out as separate writes; without this, Nagle's algorithm and the
    # client's delayed ACK hold small replies back on a kept-alive connection.
    disable_nagle_algorithm = True
    server_version = "VendaroTestServer"
    sys_version = ""

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        self.respond()

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        self.respond()

    def file_for(self, path):
        parts = [p for p in path.split("/") if p]
        if any(p in (".", "..") for p in parts):
            return None
        candidate = os.path.join(self.server.docroot, *parts) if parts else None
        return candidate if candidate and os.path.isfile(candidate) else None

    def respond(self):
        raw_path = urllib.parse.urlsplit(self.path).path
        path = urllib.parse.unquote(raw_path, errors="surrogateescape")
        self.server.log({"type": "request", "method": self.command, "path": path,
                         "connection": state.connection_id, "peer": state.peer,
                         "clientCert": state.client_cert, "clientName": state.client_name,
                         "range": self.headers.get("Range") or "",
                         "ifRange": self.headers.get("If-Range") or ""})
        rule = self.server.take_rule(path) or {}

        if rule.get("drop"):
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if rule.get("reset") and "truncateAfter" not in rule:
            self.close_connection = True
            reset_close(self.connection)
            return
        if rule.get("delay"):
            time.sleep(float(rule["delay"]))

        status = 200
        body = None
        file_path = None
        generated = None
        if "bodyBase64" in rule:
            body = base64.b64decode(rule["bodyBase64"])
        elif "generated" in rule:
            generated = int(rule["generated"])
        elif "status" in rule:
            body = b""
        else:
            file_path = self.file_for(path)
            if file_path is None:
                status, body = 404, b"not found\n"
        if "status" in rule:
            status = int(rule["status"])

        if generated is not None:
            length = generated
        else:
            length = len(body) if body is not None else os.path.getsize(file_path)
        start = 0
        extra = {}
        if file_path is not None:
            info = os.stat(file_path)
            etag = '"%x-%x"' % (info.st_size, info.st_mtime_ns)
            last_modified = self.date_time_string(int(info.st_mtime))
            etag = rule.get("etag", etag)
            last_modified = rule.get("lastModified", last_modified)
            if etag:
                extra["ETag"] = etag
            if last_modified:
                extra["Last-Modified"] = last_modified
            wanted = self.headers.get("Range") or ""
            if_range = self.headers.get("If-Range")
            if (wanted.startswith("bytes=") and wanted.endswith("-") and wanted[6:-1].isdigit()
                    and not rule.get("ignoreRange")
                    and (if_range is None or (if_range == etag and not etag.startswith("W/"))
                         or if_range == last_modified)):
                first = int(wanted[6:-1])
                if first >= length:
                    status, body, file_path = 416, b"", None
                    length = 0
                else:
                    status = 206
                    extra["Content-Range"] = rule.get("contentRange",
                                                      "bytes %d-%d/%d" % (first, length - 1, length))
                    start = first
                    length -= first
            if "cutAt" in rule:
                rule = dict(rule)
                rule["truncateAfter"] = max(0, int(rule["cutAt"]) - start)
        self.send_response(status)
        content_type = "application/json" if path.endswith(".json") else "application/octet-stream"
        self.send_header("Content-Type", content_type)
        chunked = bool(rule.get("chunked"))
        close_delimited = bool(rule.get("closeDelimited"))
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        elif close_delimited:
            self.send_header("Connection", "close")
        else:
            self.send_header("Content-Length", str(rule.get("contentLength", length)))
        for name, value in extra.items():
            self.send_header(name, value)
        for name, value in (rule.get("headers") or {}).items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.flush()

        limit = length
        for key in ("stallAfter", "truncateAfter"):
            if key in rule:
                limit = min(limit, int(rule[key]))
        piece = int(rule.get("chunkSize") or CHUNK)
        pause = float(rule.get("chunkDelay") or 0)
        self.body_sent = 0
        complete = False
        try:
            self.send_body(body, file_path, generated is not None, limit, piece, pause, chunked, start)
            complete = self.body_sent == length
        finally:
            self.server.log({"type": "reply", "path": path, "bodyBytes": self.body_sent, "complete": complete})

        if "stallAfter" in rule:
            self.hold_open()
            self.close_connection = True
        elif "truncateAfter" in rule and rule.get("reset"):
            self.close_connection = True
            self.wfile.flush()
            time.sleep(0.2)  # the bytes reach the client before the reset, which would drop unsent ones
            reset_close(self.connection)
        elif "truncateAfter" in rule or "contentLength" in rule or close_delimited:
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        elif chunked and limit == length:
            self.wfile.write(b"0\r\n\r\n")

    def send_body(self, body, file_path, generated, limit, piece, pause, chunked, start=0):
        def send(data):
            if chunked:
                self.wfile.write(b"%x\r\n" % len(data))
            self.wfile.write(data)
            self.body_sent += len(data)
            if chunked:
                self.wfile.write(b"\r\n")
            if pause:
                time.sleep(pause)

        if generated:
            filler = memoryview(b"g" * min(piece, CHUNK))
            while self.body_sent < limit:
                send(filler[:min(len(filler), limit - self.body_sent)])
            return
        if body is not None:
            view = memoryview(body)[:limit]
            for start in range(0, len(view), piece):
                send(view[start:start + piece])
            return
        buffer = bytearray(min(piece, CHUNK) if pause else CHUNK)
        sent = 0
        with open(file_path, "rb", buffering=0) as f:
            f.seek(start)
            while sent < limit:
                want = min(len(buffer), limit - sent)
                n = f.readinto(memoryview(buffer)[:want])
                if not n:
                    break
                send(memoryview(buffer)[:n])
                sent += n

    def hold_open(self):
        """Sends nothing more; returns when the client closes the connection."""
        deadline = time.monotonic() + STALL_LIMIT
        sock = self.connection
        while time.monotonic() < deadline:
            readable, _, _ = select.select([sock], [], [], 1.0)
            if readable:
                try:
                    if not sock.recv(65536):
                        return
                except (OSError, ssl.SSLError):
                    return


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="0: a free port, printed as PORT <n>")
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--client-ca")
    parser.add_argument("--client-certs", choices=["required", "optional", "none"], default="required")
    parser.add_argument("--tls12", action="store_true")
    parser.add_argument("--reset-refused", action="store_true",
                        help="end a failed handshake with a reset, as nginx may, instead of a close the client reads")
    parser.add_argument("--docroot", required=True)
    parser.add_argument("--control", required=True)
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    context.set_alpn_protocols(["http/1.1"])
    if args.tls12:
        context.maximum_version = ssl.TLSVersion.TLSv1_2
    if args.client_certs != "none":
        context.load_verify_locations(cafile=args.client_ca)
        context.verify_mode = ssl.CERT_REQUIRED if args.client_certs == "required" else ssl.CERT_OPTIONAL

    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    server = Server((args.host, args.port), family, context, args.control)
    server.docroot = args.docroot
    server.reset_refused = args.reset_refused
    print("PORT %d" % server.server_address[1], flush=True)

    def watch_parent():
        sys.stdin.buffer.read()
        os._exit(0)

    threading.Thread(target=watch_parent, daemon=True).start()
    server.serve_forever(poll_interval=0.5)


if __name__ == "__main__":
    main()
