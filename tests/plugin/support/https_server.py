#!/usr/bin/env python3
"""Loopback HTTPS server for the model-download tests.

Makes a throw-away certificate authority and a server certificate for 127.0.0.1 with openssl in the
given folder, listens on 127.0.0.1 (a free port), prints "PORT <n>" once it accepts connections, and
serves bodies whose behaviour is chosen by the request path:

  /whole/N/...        N bytes with Content-Length, then a clean TLS close
  /chunked/N/...      N bytes in chunked encoding
  /closed/N/...       N bytes, no length, then a clean TLS close (close_notify)
  /status/C/...       status C with a short body
  /short/N/M/...      announces N bytes, sends M, then a clean TLS close
  /drop/N/M/...       announces N bytes, sends M, then drops the connection (no close_notify)
  /dropnolen/M/...    no length, sends M bytes, then drops the connection
  /stall/N/M/...      announces N bytes, sends M, then sends nothing more until the client leaves
  /r/K/rest           K redirects (302), then /rest
  /only/NAME/rest     /rest when the requested file (the last part of the path) is NAME, else 404
  /tohttp/rest        a redirect to http://127.0.0.1:<port>/rest

Every request path is appended to requests.log in the folder. The server exits on SIGTERM, or by
itself after --lifetime seconds, so it never outlives a test run.
"""
import argparse
import os
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time

# The byte at offset i of every body is i % 251; a slice of BLOCK starting at i % 251 continues it.
BLOCK = bytes(i % 251 for i in range((1 << 20) + 251))
PIECE = 1 << 20


def make_certificates(folder):
    def run(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=KESTA test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(folder, "server.ext"), "w") as ext:
        ext.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "server.ext")


def pieces(count, size):
    sent = 0
    while sent < count:
        length = min(count - sent, size)
        yield BLOCK[sent % 251 : sent % 251 + length]
        sent += length


def send_body(conn, count):
    for piece in pieces(count, PIECE):
        conn.sendall(piece)


def send_chunked(conn, count):
    for piece in pieces(count, 65536):
        conn.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n")
    conn.sendall(b"0\r\n\r\n")


def head(conn, status, headers):
    reasons = {200: "OK", 302: "Found", 404: "Not Found", 500: "Internal Server Error"}
    lines = ["HTTP/1.1 %d %s" % (status, reasons.get(status, "Status"))] + headers + ["", ""]
    conn.sendall("\r\n".join(lines).encode())


def clean_close(conn):
    try:
        conn.unwrap().close()
    except (OSError, ssl.SSLError):
        conn.close()


def drop(conn):
    # Closing the descriptor under the TLS layer sends no close_notify: the peer sees a bare EOF.
    raw = socket.socket(fileno=os.dup(conn.fileno()))
    raw.shutdown(socket.SHUT_RDWR)
    raw.close()
    conn.close()


def serve(conn, path, port, stop):
    parts = path.strip("/").split("/")
    kind, args = parts[0], parts[1:]
    if kind == "r":
        hops = int(args[0])
        rest = "/".join(args[1:]) if hops == 0 else "r/%d/%s" % (hops - 1, "/".join(args[1:]))
        if hops == 0:
            return serve(conn, "/" + rest, port, stop)
        head(conn, 302, ["Location: /" + rest, "Content-Length: 0", "Connection: close"])
        return clean_close(conn)
    if kind == "only":
        if parts[-1] == args[0]:
            return serve(conn, "/" + "/".join(args[1:]), port, stop)
        head(conn, 404, ["Content-Length: 0", "Connection: close"])
        return clean_close(conn)
    if kind == "tohttp":
        head(conn, 302, ["Location: http://127.0.0.1:%d/%s" % (port, "/".join(args)), "Content-Length: 0",
                         "Connection: close"])
        return clean_close(conn)
    if kind == "whole":
        head(conn, 200, ["Content-Length: %d" % int(args[0]), "Connection: close"])
        send_body(conn, int(args[0]))
        return clean_close(conn)
    if kind == "chunked":
        head(conn, 200, ["Transfer-Encoding: chunked", "Connection: close"])
        send_chunked(conn, int(args[0]))
        return clean_close(conn)
    if kind == "closed":
        head(conn, 200, ["Connection: close"])
        send_body(conn, int(args[0]))
        return clean_close(conn)
    if kind == "status":
        body = b"no such file\n"
        head(conn, int(args[0]), ["Content-Length: %d" % len(body), "Connection: close"])
        conn.sendall(body)
        return clean_close(conn)
    if kind in ("short", "drop", "stall"):
        head(conn, 200, ["Content-Length: %d" % int(args[0]), "Connection: close"])
        send_body(conn, int(args[1]))
        if kind == "short":
            return clean_close(conn)
        if kind == "drop":
            return drop(conn)
        # Stall: keep the connection open and silent until the client goes away.
        conn.settimeout(0.2)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not stop.is_set():
            try:
                if conn.recv(1) == b"":
                    break
            except socket.timeout:
                continue
            except (OSError, ssl.SSLError):
                break
        return conn.close()
    if kind == "dropnolen":
        head(conn, 200, ["Connection: close"])
        send_body(conn, int(args[0]))
        return drop(conn)
    head(conn, 404, ["Content-Length: 0", "Connection: close"])
    clean_close(conn)


def handle(raw, context, folder, port, stop, log_lock):
    try:
        raw.settimeout(10)
        conn = context.wrap_socket(raw, server_side=True)
        request = b""
        while b"\r\n\r\n" not in request and len(request) < 65536:
            data = conn.recv(4096)
            if not data:
                return conn.close()
            request += data
        path = request.split(b"\r\n", 1)[0].split(b" ")[1].decode()
        with log_lock, open(os.path.join(folder, "requests.log"), "a") as log:
            log.write(path + "\n")
        conn.settimeout(None)
        serve(conn, path, port, stop)
    except (OSError, ssl.SSLError, ValueError, IndexError):
        raw.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("--lifetime", type=float, default=300)
    options = parser.parse_args()
    make_certificates(options.folder)

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(options.folder, "server.pem"), os.path.join(options.folder, "server.key"))
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    listener.settimeout(0.2)
    port = listener.getsockname()[1]

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    log_lock = threading.Lock()
    print("PORT %d" % port, flush=True)
    deadline = time.monotonic() + options.lifetime
    while not stop.is_set() and time.monotonic() < deadline:
        try:
            raw, _ = listener.accept()
        except socket.timeout:
            continue
        threading.Thread(target=handle, args=(raw, context, options.folder, port, stop, log_lock),
                         daemon=True).start()
    listener.close()


if __name__ == "__main__":
    sys.exit(main())
