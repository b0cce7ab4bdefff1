#!/usr/bin/env python3
"""Call-path benchmark of the veltrane binary (python3 standard library only).

A fresh server process, on a catalogue of one stored API `fast_get` (GET /fast
with the argument q as a query parameter), is driven over its pipes in a
closed loop with exactly K tools/call requests outstanding (each reply
releases the next; replies are matched by id, and each must be a result whose
text carries the backend's "hello"). After --warmup seconds, the replies of
the next --seconds are counted:

  calls/s          replies in the window / window
  server cores     the server's utime+stime (/proc/PID/stat, all threads)
                   over the window / window
  CPU us/call      the same CPU time / replies in the window
  p50/p99          write of a request to the arrival of its reply (ms)
  driver cores     this script's own CPU over the window
  syscalls/call    from a separate pair of runs under `strace -f -c`: one of
                   W + N calls and one of W calls, the difference over N, so
                   start-up, the first connections and the exit cancel out
  share of direct  calls/s / the requests/s of `wrk` on the same URL
                   (-t1 -c1 for K=1, else -t2 -cK), run in the same repetition

The backend is nginx on 127.0.0.1 when installed (`return 200` of a small JSON
body, keep-alive), else a Python fallback of this script's own, which is
slower and shares the cores, so its figures mean less. With --compare (which
may be given more than once) other binaries are measured in the same run,
alternating with the first, and the table gains ratio rows, the first binary
over each other one. Each session asks initialize for --revision (2024-11-05);
--also-revision adds rows of the first binary in sessions of other
revisions, measured in the same run. Every wait has a deadline; the script
always ends and stops what it started.
"""

import argparse
import collections
import ctypes
import fcntl
import os
import re
import resource
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BODY = b'{"ok":true,"n":1,"msg":"hello"}'
MARKER = b"hello"
TICK = os.sysconf("SC_CLK_TCK")
NOW = time.perf_counter_ns

NGINX_CONF = """\
daemon off;
master_process on;
worker_processes {workers};
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  server {{
    listen 127.0.0.1:{port} backlog=4096;
    location /fast {{
      default_type application/json;
      # only a request that carries the argument gets the marker
      if ($arg_q != "bench") {{ return 400 '{{"error":"q=bench missing"}}'; }}
      return 200 '{body}';
    }}
    location / {{ return 404 '{{"error":"no such path"}}'; }}
  }}
}}
"""

# ------------------------------------------------------------------ processes

_libc = ctypes.CDLL(None, use_errno=True)
_prctl = _libc.prctl


def die_with_parent():
    """preexec_fn: the child gets SIGTERM when this script ends, however it ends."""
    _prctl(1, signal.SIGTERM, 0, 0, 0)  # PR_SET_PDEATHSIG


def spawn(argv, **kwargs):
    """A child in its own session (so a terminal's ^C reaches only this script)."""
    return subprocess.Popen(argv, start_new_session=True, preexec_fn=die_with_parent, **kwargs)


def stop(proc, sig=signal.SIGTERM, grace=5.0):
    """Stops a child this script started and its process group (its session), by
    its id, with `sig` and then SIGKILL; nothing is sent once it has been reaped."""
    for signum in (sig, signal.SIGKILL):
        if proc.poll() is not None:
            return
        try:
            os.killpg(proc.pid, signum)
            proc.wait(timeout=grace)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            pass


def cpu_seconds(pid):
    """utime + stime of a process, all its threads, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def own_cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, deadline_s, proc):
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.02)
    return False


# ------------------------------------------------------------------- backends


def serve_fallback(port):
    """The fallback backend: one process, one thread, keep-alive and pipelining;
    answers GET /fast?q=bench with BODY, any other request with a 400."""
    import selectors
    head = b"HTTP/1.1 %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
    reply = head % (b"200 OK", len(BODY)) + BODY
    refusal = head % (b"400 Bad Request", 2) + b"{}"
    sel = selectors.DefaultSelector()
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(4096)
    listener.setblocking(False)
    sel.register(listener, selectors.EVENT_READ, None)
    length_re = re.compile(rb"\r\ncontent-length:[ \t]*(\d+)", re.I)
    pending = {}
    while True:
        for key, _ in sel.select():
            if key.data is None:
                try:
                    conn, _ = listener.accept()
                except BlockingIOError:
                    continue
                conn.setblocking(True)
                conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                pending[conn] = b""
                sel.register(conn, selectors.EVENT_READ, True)
                continue
            conn = key.fileobj
            try:
                chunk = conn.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                sel.unregister(conn)
                del pending[conn]
                conn.close()
                continue
            data, answers = pending[conn] + chunk, []
            while True:
                head_end = data.find(b"\r\n\r\n")
                if head_end < 0:
                    break
                m = length_re.search(data, 0, head_end + 2)
                end = head_end + 4 + (int(m.group(1)) if m else 0)
                if len(data) < end:
                    break
                answers.append(reply if data.startswith(b"GET /fast?q=bench ") else refusal)
                data = data[end:]
            pending[conn] = data
            if answers:
                conn.sendall(b"".join(answers))


class Backend:
    """The loopback backend on a free port: nginx, or the fallback above."""

    def __init__(self, kind, workers):
        self.dir = tempfile.mkdtemp(prefix="veltrane-call-backend-")
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}/fast"
        self.kind = kind
        if kind == "nginx":
            conf = os.path.join(self.dir, "nginx.conf")
            with open(conf, "w") as f:
                f.write(NGINX_CONF.format(workers=workers, dir=self.dir, port=self.port, body=BODY.decode()))
            argv = [shutil.which("nginx") or "/usr/sbin/nginx", "-p", self.dir, "-c", conf,
                    "-e", os.path.join(self.dir, "error.log")]
            self.version = subprocess.run([argv[0], "-v"], capture_output=True, text=True,
                                          timeout=10).stderr.strip().split("/")[-1]
        else:
            argv = [sys.executable, os.path.abspath(__file__), "--serve-fallback", str(self.port)]
            self.version = "(this script's own, one Python process)"
        self.proc = spawn(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=open(os.path.join(self.dir, "stderr.log"), "w"))
        if not wait_port(self.port, 10, self.proc):
            log = ""
            for name in ("error.log", "stderr.log"):
                path = os.path.join(self.dir, name)
                if os.path.exists(path):
                    with open(path) as f:
                        log += f.read()[-2000:]
            self.close()
            raise RuntimeError(f"the {kind} backend did not start: {log}")

    def close(self):
        stop(self.proc, signal.SIGQUIT if self.kind == "nginx" else signal.SIGTERM)
        shutil.rmtree(self.dir, ignore_errors=True)


# --------------------------------------------------------------------- server


class Server:
    """One server process on the one-record catalogue, its handshake asking for
    `subject.revision` done; its standard error is read and discarded by a
    thread so logging never blocks. With `strace_out`, it runs under
    `strace -f -c -o strace_out`."""

    def __init__(self, subject, url, strace_out=None):
        binary = subject.binary
        self.dir = tempfile.mkdtemp(prefix="veltrane-call-")
        exe = os.path.join(self.dir, "veltrane")
        shutil.copy2(binary, exe)
        with open(os.path.join(self.dir, "api.json"), "w") as f:
            f.write('[{"name":"fast_get","description":"GET /fast","url":"%s","summary":"fast",'
                    '"method":"GET","requestParam":[{"name":"q","position":"url"}]}]' % url)
        argv = [exe] if strace_out is None else ["strace", "-f", "-c", "-o", strace_out, exe]
        self.proc = spawn(argv, cwd=self.dir, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)
        self.pid = self.proc.pid
        self.stdin = self.proc.stdin.fileno()
        self.stdout = self.proc.stdout.fileno()
        os.set_blocking(self.stdin, False)
        self.drain = threading.Thread(target=self._discard, args=(self.proc.stderr.fileno(),), daemon=True)
        self.drain.start()
        self.poll = select.poll()
        self.poll.register(self.stdout, select.POLLIN)
        self.buf = bytearray(1 << 20)
        self.view = memoryview(self.buf)
        self.start = self.end = 0  # unread bytes: buf[start:end]
        try:
            self.write(b'{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"%s",'
                       b'"capabilities":{},"clientInfo":{"name":"call-bench","version":"1"}}}\n'
                       % subject.revision.encode(), time.monotonic() + 30)
            line = self.read_line(time.monotonic() + 30)
            if b'"protocolVersion":"%s"' % subject.revision.encode() not in line:
                raise RuntimeError(f"initialize answered {line[:300]!r}")
            self.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n', time.monotonic() + 30)
        except BaseException:
            self.close()
            raise

    @staticmethod
    def _discard(fd):
        """Reads and drops the log at most every 5 ms from a 1 MiB pipe, so the
        thread wakes a few hundred times a second, not once per call (the pipe
        then never fills: two log lines per call are a few MB/s)."""
        try:
            fcntl.fcntl(fd, fcntl.F_SETPIPE_SZ, 1 << 20)
        except OSError:
            pass
        try:
            while os.read(fd, 1 << 20):
                time.sleep(0.005)
        except OSError:
            pass

    def write(self, data, deadline):
        view = memoryview(data)
        while view:
            try:
                view = view[os.write(self.stdin, view):]
            except BlockingIOError:
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([], [self.stdin], [], left)[1]:
                    raise TimeoutError("the server does not read its input")

    def fill(self, deadline):
        """Reads what is there (waiting until `deadline`) behind the unread bytes."""
        if self.start == self.end:
            self.start = self.end = 0
        elif self.end > len(self.buf) // 2:
            rest = self.end - self.start
            self.buf[:rest] = self.buf[self.start:self.end]
            self.start, self.end = 0, rest
        if self.end == len(self.buf):
            raise RuntimeError("a reply line longer than the 1 MiB buffer")
        left = deadline - time.monotonic()
        if left <= 0 or not self.poll.poll(left * 1000):
            raise TimeoutError("no reply in time")
        n = os.readv(self.stdout, [self.view[self.end:]])
        if n == 0:
            raise EOFError("the server's output ended")
        self.end += n

    def read_line(self, deadline):
        while True:
            nl = self.buf.find(b"\n", self.start, self.end)
            if nl >= 0:
                line = bytes(self.buf[self.start:nl])
                self.start = nl + 1
                return line
            self.fill(deadline)

    def close(self, grace=30.0):
        """Ends the input and waits for the exit (then kills); True on a clean exit."""
        clean = False
        try:
            self.proc.stdin.close()
            clean = self.proc.wait(timeout=grace) == 0
        except (OSError, subprocess.TimeoutExpired):
            pass
        stop(self.proc, signal.SIGKILL, 5)
        self.drain.join(timeout=5)
        self.proc.stdout.close()
        self.proc.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        return clean


# ---------------------------------------------------------------- closed loop

ID_RE = re.compile(rb'"id":(\d+)[,}]')
REQUEST = b'{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"fast_get","arguments":{"q":"bench"}}}\n'


class WrongReply(Exception):
    pass


def closed_loop(srv, k, warmup_s=0.0, window_s=None, calls=None, cpu_pid=None):
    """Exactly k calls outstanding. Timed (window_s): warm-up, then the window,
    returns the window's figures. Counted (calls): exactly that many calls, all
    answered. Raises WrongReply on a reply that is not the expected result."""
    buf, find, search = srv.buf, srv.buf.find, ID_RE.search
    sent, answered = {}, 0
    timed = window_s is not None
    total = calls if not timed else None
    deadline = time.monotonic() + (warmup_s + window_s + 60 if timed else 60 + calls / 100)
    t_begin = NOW()
    warm_end = t_begin + int(warmup_s * 1e9)
    phase, latencies, snap = 0, [], None
    first = k if total is None else min(k, total)
    srv.write(b"".join(REQUEST % i for i in range(1, first + 1)), deadline)
    for i in range(1, first + 1):
        sent[i] = t_begin
    next_id = first + 1
    while True:
        srv.fill(deadline)
        now = NOW()
        if timed:
            if phase == 0 and now >= warm_end:
                phase = 1
                snap = (now, answered, cpu_seconds(cpu_pid), own_cpu_seconds())
                window_end = now + int(window_s * 1e9)
            elif phase == 1 and now >= window_end:
                seconds = (now - snap[0]) / 1e9
                n = answered - snap[1]
                latencies.sort()
                return {"calls": n, "rate": n / seconds,
                        "server_cpu": cpu_seconds(cpu_pid) - snap[2],
                        "driver_cpu": own_cpu_seconds() - snap[3], "seconds": seconds,
                        "p50": latencies[len(latencies) // 2] / 1e6 if latencies else None,
                        "p99": latencies[min(len(latencies) - 1, len(latencies) * 99 // 100)] / 1e6
                        if latencies else None}
        pos, end, batch = srv.start, srv.end, []
        while True:
            nl = find(b"\n", pos, end)
            if nl < 0:
                break
            m = search(buf, pos, nl)
            t0 = sent.pop(int(m.group(1)), None) if m else None
            if (t0 is None or find(b'"result":', pos, nl) < 0 or find(MARKER, pos, nl) < 0
                    or find(b'"isError":false', pos, nl) < 0):
                raise WrongReply(bytes(buf[pos:min(nl, pos + 400)]).decode(errors="replace"))
            if phase == 1:
                latencies.append(now - t0)
            answered += 1
            if total is None or next_id <= total:
                batch.append(REQUEST % next_id)
                sent[next_id] = now
                next_id += 1
            pos = nl + 1
        srv.start = pos
        if batch:
            srv.write(batch[0] if len(batch) == 1 else b"".join(batch), deadline)
        if total is not None and answered == total:
            return {"calls": answered}


# What one row measures: a binary, in a session of a revision.
Subject = collections.namedtuple("Subject", "binary revision")


def measure(subject, url, k, args):
    srv = Server(subject, url)
    try:
        r = closed_loop(srv, k, args.warmup, args.seconds, cpu_pid=srv.pid)
    finally:
        clean = srv.close()
    if not clean:
        raise RuntimeError("the server did not exit cleanly at the end of its input")
    return r


# ---------------------------------------------------------------------- strace


def strace_counts(path):
    """{syscall: (calls, errors)} and the total calls of a `strace -c` summary."""
    counts, total = {}, None
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) < 5 or not parts[0].replace(".", "").isdigit():
                continue
            calls = int(parts[3])
            errors = int(parts[4]) if len(parts) == 6 else 0
            if parts[-1] == "total":
                total = calls
            else:
                counts[parts[-1]] = (calls, errors)
    if total is None:
        raise RuntimeError(f"no strace summary in {path}")
    return counts, total


def strace_run(subject, url, k, calls):
    out = tempfile.NamedTemporaryFile(prefix="veltrane-call-strace-", delete=False)
    out.close()
    try:
        srv = Server(subject, url, strace_out=out.name)
        try:
            if calls:
                closed_loop(srv, k, calls=calls)
        finally:
            srv.close()
        return strace_counts(out.name)
    finally:
        os.unlink(out.name)


def syscalls_per_call(subject, url, k, warm_calls, calls):
    """(total per call, {syscall: (calls per call, errors per call)}) over `calls`
    calls: a run of warm_calls + calls minus a run of warm_calls."""
    base, base_total = strace_run(subject, url, k, warm_calls)
    full, full_total = strace_run(subject, url, k, warm_calls + calls)
    per = {}
    for name in set(base) | set(full):
        c1, e1 = full.get(name, (0, 0))
        c0, e0 = base.get(name, (0, 0))
        per[name] = ((c1 - c0) / calls, (e1 - e0) / calls)
    return (full_total - base_total) / calls, per


# ------------------------------------------------------------------------- wrk

WRK_UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3}


def run_wrk(url, k, seconds):
    threads = 1 if k == 1 else 2
    p = spawn(["wrk", f"-t{threads}", f"-c{k}", f"-d{seconds:g}s", "--latency", url + "?q=bench"],
              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        out, _ = p.communicate(timeout=seconds + 30)
    except subprocess.TimeoutExpired:
        stop(p, signal.SIGKILL)
        raise RuntimeError("wrk did not end")
    rate = re.search(r"Requests/sec:\s*([\d.]+)", out)
    if not rate or re.search(r"Non-2xx|Socket errors", out):
        raise RuntimeError("wrk: " + out.strip()[-500:])
    lat = {}
    for pct in ("50", "99"):
        m = re.search(pct + r"%\s+([\d.]+)(us|ms|s)\b", out)
        lat[pct] = float(m.group(1)) * WRK_UNITS[m.group(2)] if m else None
    return {"rate": float(rate.group(1)), "p50": lat["50"], "p99": lat["99"]}


# ---------------------------------------------------------------------- report


def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def fmt(value, spec, spread=None):
    if value is None:
        return "n/a"
    text = format(value, spec)
    if spread and len(spread) > 1:
        text += f" ({min(spread):{spec}}–{max(spread):{spec}})"
    return text


def ratio(a, b):
    return f"{a / b:.2f}" if a is not None and b else ""


def rows_for(label, k, runs, direct, syscalls):
    rates = [r["rate"] for r in runs]
    us = [r["server_cpu"] / r["calls"] * 1e6 for r in runs]
    cores = [r["server_cpu"] / r["seconds"] for r in runs]
    drv = [r["driver_cpu"] / r["seconds"] for r in runs]
    figures = {"rate": med(rates), "us": med(us), "sys": med(syscalls),
               "share": med(rates) / direct if med(rates) and direct else None,
               "p50": med(r["p50"] for r in runs), "p99": med(r["p99"] for r in runs)}
    cells = [label, str(k), fmt(figures["rate"], ",.0f", rates), fmt(med(cores), ".2f"),
             fmt(figures["us"], ".1f", us), fmt(figures["sys"], ".1f"), fmt(figures["share"], ".3f"),
             fmt(figures["p50"], ".3f"), fmt(figures["p99"], ".3f"), fmt(med(drv), ".2f")]
    return cells, figures


def report(args, labels, inflight, results, wrk, syscalls, breakdown, notes):
    head = ["binary", "in flight", "calls/s", "server cores", "server CPU µs/call", "syscalls/call",
            "share of direct", "p50 ms", "p99 ms", "driver cores"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for k in inflight:
        direct = med(w["rate"] for w in wrk[k])
        figs = []
        for label in labels:
            if not results[label][k]:
                lines.append(f"| {label} | {k} | failed |" + " |" * (len(head) - 3))
                figs.append(None)
                continue
            cells, f = rows_for(label, k, results[label][k], direct, syscalls[label][k])
            lines.append("| " + " | ".join(cells) + " |")
            figs.append(f)
        for other in range(1, 1 + len(args.compare)):
            a, b = figs[0], figs[other]
            if not a or not b:
                continue
            lines.append(f"| ratio {labels[0]} ÷ {labels[other]} | {k} | {ratio(a['rate'], b['rate'])} | "
                         f"| {ratio(a['us'], b['us'])} | {ratio(a['sys'], b['sys'])} | "
                         f"{ratio(a['share'], b['share'])} | {ratio(a['p50'], b['p50'])} | "
                         f"{ratio(a['p99'], b['p99'])} | |")
        if wrk[k]:
            lines.append(f"| direct HTTP (wrk -c{k}) | {k} | {fmt(direct, ',.0f', [w['rate'] for w in wrk[k]])} "
                         f"| | | | 1.000 | {fmt(med(w['p50'] for w in wrk[k]), '.3f')} "
                         f"| {fmt(med(w['p99'] for w in wrk[k]), '.3f')} | |")
    print("\n".join(lines))

    names = set()
    for label in labels:
        for k in inflight:
            for per in breakdown[label][k]:
                names.update(n for n, (c, _) in per.items() if abs(c) >= 0.05)
    if names:
        cols = [(label, k) for label in labels for k in inflight]
        print("\nSystem calls per call (strace -f -c; errors, e.g. EAGAIN, in brackets):\n")
        print("| system call | " + " | ".join(f"{label} K={k}" for label, k in cols) + " |")
        print("|---|" + "---|" * len(cols))

        def cell(label, k, name):
            pers = breakdown[label][k]
            c = med(p.get(name, (0, 0))[0] for p in pers)
            e = med(p.get(name, (0, 0))[1] for p in pers)
            if c is None:
                return "n/a"
            return f"{c:.2f}" + (f" ({e:.2f})" if e and e >= 0.005 else "")

        order = sorted(names, key=lambda n: -max(med(p.get(n, (0, 0))[0] for p in breakdown[label][k]) or 0
                                                  for label, k in cols))
        for name in order:
            print(f"| {name} | " + " | ".join(cell(label, k, name) for label, k in cols) + " |")
    for note in notes:
        print(f"\n{note}")


# ------------------------------------------------------------------------ main


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default=os.path.join(HERE, "..", "build", "bin", "veltrane"))
    ap.add_argument("--compare", metavar="OTHER_BIN", action="append", default=[],
                    help="another binary, measured alternately in the same run (repeatable)")
    ap.add_argument("--inflight", default="1,64", help="calls outstanding, comma-separated (1,64)")
    ap.add_argument("--seconds", type=float, default=3.0, help="measurement window, s (3)")
    ap.add_argument("--warmup", type=float, default=1.0, help="warm-up before the window, s (1)")
    ap.add_argument("--repeat", type=int, default=3, help="repetitions; cells are medians (3)")
    ap.add_argument("--strace-calls", type=int, default=5000,
                    help="calls counted under strace, after --strace-warm warm-up calls (5000)")
    ap.add_argument("--strace-warm", type=int, default=1000, help="warm-up calls of both strace runs (1000)")
    ap.add_argument("--backend", choices=["auto", "nginx", "fallback"], default="auto",
                    help="nginx if installed (auto), or this script's own fallback")
    ap.add_argument("--nginx-workers", type=int, default=2)
    ap.add_argument("--revision", default="2024-11-05",
                    help="the MCP revision that the sessions ask initialize for (2024-11-05)")
    ap.add_argument("--also-revision", action="append", default=[], metavar="REVISION",
                    help="rows of the first binary in sessions of this revision too (repeatable)")
    ap.add_argument("--serve-fallback", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.serve_fallback:
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        serve_fallback(args.serve_fallback)
        return 0

    binaries = [args.bin] + args.compare
    for b in binaries:
        if not os.access(b, os.X_OK):
            sys.exit(f"no executable at {b} (build first, or pass --bin)")
    names = [os.path.basename(b) for b in binaries]
    if len(set(names)) < len(names):
        names = [os.path.abspath(b) for b in binaries]
    subjects = [Subject(b, args.revision) for b in binaries]
    subjects += [Subject(args.bin, revision) for revision in args.also_revision]
    labels = names + [f"{names[0]} {revision}" for revision in args.also_revision]
    if args.also_revision or args.revision != "2024-11-05":
        labels[:len(names)] = [f"{name} {args.revision}" for name in names]
    inflight = [int(x) for x in args.inflight.split(",")]
    kind = args.backend
    if kind == "auto":
        kind = "nginx" if shutil.which("nginx") or os.path.exists("/usr/sbin/nginx") else "fallback"

    # SIGTERM and SIGHUP end the run through the finally blocks, like ^C.
    def interrupted(signum, _frame):
        raise KeyboardInterrupt(f"signal {signum}")
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)

    notes, failures = [], []
    have_strace = shutil.which("strace") is not None
    have_wrk = shutil.which("wrk") is not None
    if not have_strace:
        notes.append("strace is not installed (Debian package `strace`): no system-call figures.")
    if not have_wrk:
        notes.append("wrk is not installed (Debian package `wrk`): no direct HTTP rate, no share of direct.")
    if kind == "fallback":
        notes.append("Backend: this script's Python fallback (nginx not installed or not chosen). It is slower "
                     "than nginx and takes CPU from the same cores: calls/s, share of direct and latency mean "
                     "less; CPU and system calls per call still compare binaries.")

    results = {label: {k: [] for k in inflight} for label in labels}
    syscalls = {label: {k: [] for k in inflight} for label in labels}
    breakdown = {label: {k: [] for k in inflight} for label in labels}
    wrk = {k: [] for k in inflight}
    load_before = open("/proc/loadavg").read().split()[:3]
    backend = Backend(kind, args.nginx_workers)
    try:
        print(f"call path: {', '.join(binaries)}; backend {kind} {backend.version} at {backend.url}; "
              f"{args.repeat} x ({args.warmup:g} s warm-up + {args.seconds:g} s window) per cell; "
              f"{os.cpu_count()} cores; load {' '.join(load_before)}", file=sys.stderr, flush=True)
        for rep in range(args.repeat):
            for k in inflight:
                order = list(zip(subjects, labels))
                if (rep + inflight.index(k)) % 2:
                    order.reverse()
                for subject, label in order:
                    try:
                        r = measure(subject, backend.url, k, args)
                        results[label][k].append(r)
                        print(f"  rep {rep + 1} K={k} {label}: {r['rate']:,.0f} calls/s, "
                              f"{r['server_cpu'] / r['calls'] * 1e6:.1f} µs/call", file=sys.stderr, flush=True)
                    except (WrongReply, RuntimeError, TimeoutError, EOFError, OSError) as e:
                        failures.append(f"{label} K={k}: {type(e).__name__}: {e}")
                if have_wrk:
                    try:
                        wrk[k].append(run_wrk(backend.url, k, args.seconds))
                    except RuntimeError as e:
                        failures.append(f"wrk K={k}: {e}")
            if have_strace:
                for k in inflight:
                    for subject, label in zip(subjects, labels):
                        try:
                            total, per = syscalls_per_call(subject, backend.url, k, max(args.strace_warm, k),
                                                           args.strace_calls)
                            syscalls[label][k].append(total)
                            breakdown[label][k].append(per)
                        except (WrongReply, RuntimeError, TimeoutError, EOFError, OSError) as e:
                            failures.append(f"strace {label} K={k}: {type(e).__name__}: {e}")
    finally:
        backend.close()
    load_after = open("/proc/loadavg").read().split()[:3]
    notes.append(f"Medians of {args.repeat} repetitions (min–max in brackets); load average "
                 f"{' '.join(load_before)} before, {' '.join(load_after)} after. Ratios: first ÷ second binary "
                 f"(above 1 better for calls/s and share, below 1 better for the others).")
    if have_strace:
        notes.append(f"System calls: ({args.strace_warm} + {args.strace_calls} calls) − ({args.strace_warm} calls) "
                     f"under strace, per call; strace slows the server, so the counts are a lower bound.")
    print()
    report(args, labels, inflight, results, wrk, syscalls, breakdown, notes)
    for f in failures:
        print(f"\nFAILED: {f}")
    return 1 if failures else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt as e:
        sys.exit(f"interrupted ({e or 'SIGINT'}); everything started was stopped")
