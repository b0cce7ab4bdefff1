#!/usr/bin/env python3
"""Catalogue-scale benchmark of the veltrane binary (python3 standard library only).

For each catalogue size (records of about 429 bytes in the store file) it copies
the binary into a fresh directory with a generated api.json and measures:

  start-up   spawn -> initialize reply
  start-up, other order
             the same with the same records written by json.dump with their keys
             in another order and their schema keys unsorted (a file that the
             server renders anew at every start, until a change saves it)
  tools/list one request -> its reply
  change     one add_or_update_api round trip (the file rewritten, fsyncs included)
  reload     a second server process in the same directory adds a record; time from
             its acknowledgement until this process's next tools/list shows it
             (and the same through list_api, which also looks at the file)
  RSS        of the first process after the loads (VmRSS / VmHWM)

The measured process asks initialize for --revision (2024-11-05): a later one
lists every tool with its title and annotations.

Then the same catalogues with VELTRANE_TOOLS=discover (the discovery mode),
its sessions asking for the same revision:

  start-up   spawn -> initialize reply, with the mode and without it (the index is
             built in the background, so the two should not differ)
  first      the first find_apis, sent at once after the handshake: from the
             initialize reply to its reply (it waits for the index being built)
  query      find_apis once the index is built: the median and the slowest of a set
             of queries (an exact name, a summary's and a description's word, a
             prefix of many names, no words, words that match nothing)
  reload     a second server process adds a record; time from its acknowledgement
             until this process's next find_apis finds it
  RSS        VmRSS after the handshake and the queries, with the mode and without it
             (without: after the handshake and one list_api page), and their ratio

Every wait has a deadline, so the script always ends. Results are medians of
--repeat runs, in milliseconds.
"""

import argparse
import json
import os
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

DEADLINE_S = 60.0


def record(i, prefix="t"):
    """One store record; its pretty block in api.json is about 429 bytes."""
    return {"name": f"{prefix}{i:06d}", "description": f"D{i:06d}",
            "url": f"http://h.test/{i:06d}", "summary": f"s{i:06d}", "method": "GET",
            "requestParam": [{"name": "q", "position": "url"}],
            "schema": {"properties": {"q": {"type": "string"}}, "type": "object"},
            "createTime": None, "updateTime": None, "status": None}


def reordered(rec):
    """The same record with its keys in reverse order and its schema's keys unsorted."""
    out = {key: rec[key] for key in reversed(list(rec))}
    out["schema"] = {key: rec["schema"][key] for key in reversed(list(rec["schema"]))}
    return out


def time_startups(directory, repeat, env=None, revision="2024-11-05"):
    """Spawn -> initialize reply of `repeat` fresh processes, in ms."""
    times = []
    for _ in range(repeat):
        t0 = time.monotonic()
        s = Server(directory, revision, env)
        s.handshake()
        times.append(ms(time.monotonic() - t0))
        s.stop()
    return times


class Server:
    """One server process: line-based JSON-RPC over its pipes, with deadlines."""

    def __init__(self, directory, revision="2024-11-05", env=None):
        self.revision = revision
        environment = dict(os.environ)
        environment.pop("VELTRANE_TOOLS", None)
        environment.update(env or {})
        self.proc = subprocess.Popen([os.path.join(directory, "veltrane")], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     env=environment)
        self.buf = b""
        self.next_id = 1

    def send(self, obj):
        self.proc.stdin.write(json.dumps(obj, separators=(",", ":")).encode() + b"\n")
        self.proc.stdin.flush()

    def read_line(self, timeout=DEADLINE_S):
        end = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        chunks = [self.buf]
        while b"\n" not in chunks[-1]:
            left = end - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise TimeoutError("no reply in time")
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                raise EOFError("server output ended")
            chunks.append(chunk)
        line, _, self.buf = b"".join(chunks).partition(b"\n")
        return line

    def request(self, method, params=None):
        rid = self.next_id
        self.next_id += 1
        msg = {"jsonrpc": "2.0", "id": rid, "method": method}
        if params is not None:
            msg["params"] = params
        self.send(msg)
        while True:
            line = self.read_line()
            if line.startswith(b'{"jsonrpc":"2.0","id":' + str(rid).encode() + b","):
                return line

    def handshake(self):
        self.send({"jsonrpc": "2.0", "id": 0, "method": "initialize",
                   "params": {"protocolVersion": self.revision, "capabilities": {},
                              "clientInfo": {"name": "catalogue-bench", "version": "1"}}})
        line = self.read_line()
        if b'"protocolVersion":"' + self.revision.encode() + b'"' not in line:
            raise RuntimeError(f"initialize answered {line[:200]!r}")
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def call(self, name, arguments):
        return self.request("tools/call", {"name": name, "arguments": arguments})

    def memory_kib(self):
        fields = {}
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in ("VmRSS", "VmHWM"):
                    fields[key] = int(value.split()[0])
        return fields

    def stop(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=DEADLINE_S)
        except (subprocess.TimeoutExpired, BrokenPipeError, OSError):
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


def ms(seconds):
    return seconds * 1000.0


def time_until(found, within_s=5.0):
    """The ms until found() holds (asked again and again), or None after `within_s`."""
    t0 = time.monotonic()
    while time.monotonic() - t0 < within_s:
        if found():
            return ms(time.monotonic() - t0)
    return None


def add_from(server, rec):
    if not acknowledged(server.call("add_or_update_api", rec)):
        raise RuntimeError("add_or_update_api was refused")


def acknowledged(reply):
    text = json.loads(reply)["result"]["content"][0]["text"]
    return json.loads(text)["code"] == 0


def bench_size(binary, n, repeat, revision):
    directory = tempfile.mkdtemp(prefix=f"catalogue-bench-{n}-")
    try:
        shutil.copy2(binary, os.path.join(directory, "veltrane"))
        store = os.path.join(directory, "api.json")
        with open(store, "w") as f:
            json.dump([reordered(record(i)) for i in range(n)], f, indent=2)
        startup_other = time_startups(directory, repeat)
        with open(store, "w") as f:
            json.dump([record(i) for i in range(n)], f, indent=2)
        file_bytes = os.path.getsize(store)
        startup = time_startups(directory, repeat)

        a = Server(directory, revision)
        a.handshake()
        listing, changes, reload_list, reload_query = [], [], [], []
        list_bytes = 0
        for k in range(repeat):
            t0 = time.monotonic()
            reply = a.request("tools/list")
            listing.append(ms(time.monotonic() - t0))
            list_bytes = len(reply)

            t0 = time.monotonic()
            add_from(a, record(k, prefix="change"))
            changes.append(ms(time.monotonic() - t0))

        b = Server(directory)
        b.handshake()
        for k in range(repeat):
            # tools/list: the time until the other process's record shows.
            name = f"reload{k:06d}".encode()
            add_from(b, record(k, prefix="reload"))
            shown = time_until(lambda: b'"name":"' + name + b'"' in a.request("tools/list"))
            reload_list += [shown] if shown is not None else []
            # list_api: the same for a second record, asked for by name.
            name = f"query{k:06d}"
            add_from(b, record(k, prefix="query"))
            shown = time_until(
                lambda: name.encode() in a.call("list_api", {"page": [1, 1], "filter": name}))
            reload_query += [shown] if shown is not None else []
        memory = a.memory_kib()
        b.stop()
        a.stop()
        return {"records": n, "file_MB": file_bytes / 1e6, "startup": startup,
                "startup_other": startup_other, "tools_list": listing,
                "list_MB": list_bytes / 1e6, "change": changes, "reload_tools_list": reload_list,
                "reload_list_api": reload_query, "rss_MiB": memory.get("VmRSS", 0) / 1024,
                "hwm_MiB": memory.get("VmHWM", 0) / 1024}
    finally:
        shutil.rmtree(directory, ignore_errors=True)


DISCOVER = {"VELTRANE_TOOLS": "discover"}


def matches(reply):
    """The names that a find_apis reply matches."""
    text = json.loads(reply)["result"]["content"][0]["text"]
    return [m["name"] for m in json.loads(text)["matches"]]


def bench_discover(binary, n, repeat, revision):
    directory = tempfile.mkdtemp(prefix=f"catalogue-bench-discover-{n}-")
    try:
        shutil.copy2(binary, os.path.join(directory, "veltrane"))
        with open(os.path.join(directory, "api.json"), "w") as f:
            json.dump([record(i) for i in range(n)], f, indent=2)
        # Alternated, so that both see the same load, and more often: the two
        # differ by less than the noise of a shared machine.
        startup_each, startup_discover = [], []
        for _ in range(max(11, 3 * repeat)):
            startup_each += time_startups(directory, 1, revision=revision)
            startup_discover += time_startups(directory, 1, DISCOVER, revision)

        first = []
        for _ in range(repeat):
            s = Server(directory, revision, DISCOVER)
            s.handshake()
            t0 = time.monotonic()
            found = matches(s.call("find_apis", {"query": record(n // 2)["name"]}))
            first.append(ms(time.monotonic() - t0))
            s.stop()
            if found[:1] != [record(n // 2)["name"]]:
                raise RuntimeError(f"the first find_apis found {found}")

        a = Server(directory, revision, DISCOVER)
        a.handshake()
        k = n // 3
        queries = [{"query": record(k)["name"]}, {"query": record(k)["summary"]},
                   {"query": record(k)["description"]}, {"query": "t01", "limit": 50},
                   {"query": ""}, {"query": "nothing like it"},
                   {"query": f"{record(k)['summary']} {record(k + 1)['description']}", "limit": 5}]
        a.call("find_apis", queries[0])  # the index is built
        times = {}
        for query in queries:
            key = json.dumps(query)
            times[key] = []
            for _ in range(max(5, repeat)):
                t0 = time.monotonic()
                a.call("find_apis", query)
                times[key].append(ms(time.monotonic() - t0))
        per_query = [statistics.median(t) for t in times.values()]

        b = Server(directory, revision, DISCOVER)
        b.handshake()
        reload = []
        for i in range(repeat):
            name = f"found{i:06d}"
            add_from(b, record(i, prefix="found"))
            shown = time_until(lambda: name in matches(a.call("find_apis", {"query": name})))
            reload += [shown] if shown is not None else []
        b.stop()
        memory = a.memory_kib()
        a.stop()

        c = Server(directory, revision)
        c.handshake()
        c.call("list_api", {"page": [1, 10]})
        memory_each = c.memory_kib()
        c.stop()
        return {"records": n, "startup_each": startup_each, "startup_discover": startup_discover,
                "first": first, "query_median": statistics.median(per_query),
                "query_max": max(per_query), "reload": reload,
                "rss_MiB": memory.get("VmRSS", 0) / 1024,
                "rss_each_MiB": memory_each.get("VmRSS", 0) / 1024}
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def median(values):
    return f"{statistics.median(values):8.1f}" if values else "     n/a"


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default=os.path.join(here, "..", "build", "bin", "veltrane"))
    ap.add_argument("--sizes", default="1000,10000,100000")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--revision", default="2024-11-05",
                    help="the MCP revision that the measured session asks initialize for (2024-11-05)")
    args = ap.parse_args()
    if not os.access(args.bin, os.X_OK):
        sys.exit(f"no executable at {args.bin} (build first, or pass --bin)")

    print("records  file MB  start-up  (other order)  tools/list  list MB   change  reload(tools/list)"
          "  reload(list_api)  RSS MiB  peak MiB   (ms, medians)")
    for n in (int(x) for x in args.sizes.split(",")):
        r = bench_size(args.bin, n, args.repeat, args.revision)
        print(f"{r['records']:7d}  {r['file_MB']:7.1f}  {median(r['startup'])}       {median(r['startup_other'])}"
              f"    {median(r['tools_list'])}"
              f"    {r['list_MB']:5.1f}  {median(r['change'])}            {median(r['reload_tools_list'])}"
              f"          {median(r['reload_list_api'])}  {r['rss_MiB']:7.1f}  {r['hwm_MiB']:8.1f}", flush=True)

    print()
    print("VELTRANE_TOOLS=discover")
    print("records  start-up (without)  ratio   first  query (median  slowest)  reload(find_apis)"
          "  RSS MiB (without)  ratio   (ms, medians)")
    for n in (int(x) for x in args.sizes.split(",")):
        r = bench_discover(args.bin, n, args.repeat, args.revision)
        each, discover = statistics.median(r["startup_each"]), statistics.median(r["startup_discover"])
        print(f"{r['records']:7d}  {discover:8.1f} {each:9.1f}  {discover / each:5.2f}"
              f"  {median(r['first'])}         {r['query_median']:6.2f}  {r['query_max']:7.2f}"
              f"           {median(r['reload'])}  {r['rss_MiB']:7.1f} {r['rss_each_MiB']:9.1f}"
              f"  {r['rss_MiB'] / r['rss_each_MiB']:5.2f}", flush=True)


if __name__ == "__main__":
    main()
