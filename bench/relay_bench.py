#!/usr/bin/env python3
"""Large and hostile responses through the veltrane binary (python3 standard library only).

A loopback backend serves, to one stored API of a fresh server process:

  relay      an 8 MiB JSON body (an array of small objects), called --calls
             times: time from the request to the whole reply line, against
             `curl -o /dev/null` of the same URL in the same run; the server's
             extra peak RSS over the call (VmHWM reset before each call) and
             its RSS afterwards, against its RSS before
  refused    a 100 MB body with Content-Length and one without (chunked):
             time until the error reply, extra peak RSS, RSS after
  continue   an endless stream of "HTTP/1.1 100 Continue" every 20 ms: how
             long the call is held before the head timeout answers it
             (about 30 s; skipped with --quick)

The client reads replies into one reused buffer and keeps only their head, as
curl -o /dev/null discards its body, so the figures are the server's. Every
wait has a deadline; the script always ends.
"""

import argparse
import json
import os
import select
import shutil
import socket
import statistics
import subprocess
import tempfile
import threading
import time

MIB = 1024 * 1024


def json_body(size):
    """A JSON array of small objects of about `size` bytes, as APIs return."""
    parts, total, i = [], 2, 0
    while total < size - 120:
        item = json.dumps({"id": i, "name": f"item {i}", "price": i * 1.25, "tags": ["a", "b"],
                           "ok": True}, separators=(",", ":"))
        parts.append(item)
        total += len(item) + 1
        i += 1
    return ("[" + ",".join(parts) + "]").encode()


class Backend:
    """A loopback HTTP/1.1 server: /relay, /big (Content-Length), /chunked, /continue."""

    def __init__(self, relay_body):
        self.relay_body = relay_body
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def accept(self):
        while True:
            conn, _ = self.sock.accept()
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        try:
            data = b""
            while True:
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    data += chunk
                head, data = data.split(b"\r\n\r\n", 1)
                lines = head.decode("latin-1").split("\r\n")
                path = lines[0].split(" ")[1]
                length = 0
                for line in lines[1:]:
                    if line.lower().startswith("content-length:"):
                        length = int(line.split(":", 1)[1])
                while len(data) < length:
                    data += conn.recv(65536)
                data = data[length:]
                if not self.answer(conn, path):
                    return
        except OSError:
            pass
        finally:
            conn.close()

    def answer(self, conn, path):
        """Sends the reply for `path`; False when the connection must close."""
        if path.startswith("/relay"):
            conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: %d\r\n\r\n"
                         % len(self.relay_body) + self.relay_body)
            return True
        piece = b"[" + b"1," * (MIB // 2)
        if path.startswith("/big"):
            conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: %d\r\n\r\n"
                         % (100 * 1000 * 1000))
            for _ in range(100):
                conn.sendall(piece)
            return False
        if path.startswith("/chunked"):
            conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n")
            for _ in range(100):
                conn.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n")
            return False
        if path.startswith("/continue"):
            for _ in range(60 * 50):
                conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
                time.sleep(0.02)
            return False
        return False


class Server:
    """One server process on a catalogue of the backend's four APIs."""

    def __init__(self, binary, backend):
        self.dir = tempfile.mkdtemp(prefix="veltrane-relay-")
        shutil.copy(binary, os.path.join(self.dir, "veltrane"))
        records = [{"name": name, "description": "d", "url": backend.url("/" + name), "summary": "s",
                    "method": "GET"} for name in ("relay", "big", "chunked", "continue")]
        with open(os.path.join(self.dir, "api.json"), "w") as f:
            json.dump(records, f)
        self.proc = subprocess.Popen([os.path.join(self.dir, "veltrane")], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.buf = bytearray(32 * MIB)
        self.view = memoryview(self.buf)
        self.rest = b""
        self.send({"jsonrpc": "2.0", "id": 0, "method": "initialize",
                   "params": {"protocolVersion": "2024-11-05", "capabilities": {},
                              "clientInfo": {"name": "relay-bench", "version": "1"}}})
        self.read_line(10)
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def send(self, message):
        self.proc.stdin.write((json.dumps(message) + "\n").encode())
        self.proc.stdin.flush()

    def read_line(self, timeout):
        """The head (first 200 bytes) and length of the next line."""
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        head, total = None, 0
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise TimeoutError("no reply")
            n = os.readv(fd, [self.view])
            if n == 0:
                raise EOFError("server ended")
            if head is None:
                head = bytes(self.buf[:min(n, 200)])
            nl = self.buf.find(b"\n", 0, n)
            if nl >= 0:
                return head, total + nl
            total += n

    def status(self, key):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(key):
                    return int(line.split()[1]) / 1024
        return 0.0

    def call(self, name, timeout=90):
        """(seconds, reply head, reply length, extra peak MiB, RSS change MiB) of one call."""
        before = self.status("VmRSS")
        with open(f"/proc/{self.proc.pid}/clear_refs", "w") as f:
            f.write("5")  # resets VmHWM
        start = time.monotonic()
        self.send({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": name}})
        head, length = self.read_line(timeout)
        seconds = time.monotonic() - start
        time.sleep(0.2)
        return seconds, head, length, self.status("VmHWM") - before, self.status("VmRSS") - before

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=10)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
        shutil.rmtree(self.dir, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default="build/bin/veltrane")
    parser.add_argument("--calls", type=int, default=7)
    parser.add_argument("--quick", action="store_true", help="skip the 30 s 100 Continue case")
    args = parser.parse_args()

    body = json_body(8 * MIB)
    backend = Backend(body)
    server = Server(args.bin, backend)
    try:
        server.call("relay")  # the first call loads libcurl
        relays = [server.call("relay") for _ in range(args.calls)]
        for _, head, _, _, _ in relays:
            assert b'"result"' in head[:60], head
        curl = []
        for _ in range(args.calls):
            start = time.monotonic()
            subprocess.run(["curl", "-s", "-o", "/dev/null", backend.url("/relay")], check=True, timeout=60)
            curl.append(time.monotonic() - start)
        relay_s = statistics.median(r[0] for r in relays)
        curl_s = statistics.median(curl)
        body_mib = len(body) / MIB
        peak = statistics.median(r[3] for r in relays)
        print(f"relay of {len(body)} bytes ({relays[0][2]} bytes of reply), median of {args.calls}:")
        print(f"  time {relay_s * 1000:.1f} ms; curl {curl_s * 1000:.1f} ms; ratio {relay_s / curl_s:.2f}")
        print(f"  extra peak RSS {peak:.1f} MiB = {peak / body_mib:.2f}x the body; "
              f"RSS after {statistics.median(r[4] for r in relays):+.1f} MiB")

        for name, what in (("big", "100 MB with Content-Length"), ("chunked", "100 MB chunked")):
            seconds, head, _, peak, after = server.call(name)
            message = json.loads(head.split(b'"message":', 1)[1].split(b"}", 1)[0]) if b'"error"' in head else head
            print(f"refused {what}: {seconds * 1000:.1f} ms, extra peak RSS {peak:.1f} MiB, "
                  f"RSS after {after:+.1f} MiB: {message}")

        if not args.quick:
            seconds, head, _, _, _ = server.call("continue", timeout=120)
            message = json.loads(head.split(b'"message":', 1)[1].split(b"}", 1)[0]) if b'"error"' in head else head
            print(f"endless 100 Continue: answered after {seconds:.1f} s: {message}")
    finally:
        server.close()


if __name__ == "__main__":
    main()
