#!/usr/bin/python3
"""Checks a running Quorvel's web endpoint from outside, as a browser or an ERP
would reach it: the JSON, the events as the simulated scale changes, each
refusal with its status, the stream cap, that only loopback listens, and hostile
clients: each hostile request's answers and close, then a crowd of idle, slow
and flooding clients while the hand-off file keeps being written on time and
fresh requests are answered.

  endpoint_check.py PORT ORIGIN HANDOFF WEIGHT...

ORIGIN is an origin listed in Origens; HANDOFF the hand-off file; the WEIGHTs
(as the JSON writes them) are those that the simulator sends, in turn, each for
longer than a tick.
"""
import http.client
import json
import os
import select
import socket
import subprocess
import sys
import threading
import time
from datetime import datetime, timezone

port, origin, handoff, weights = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4:]
host = f"127.0.0.1:{port}"
names = ["weight", "text", "line", "stable", "negative", "overload", "net", "fault", "ageMs", "state", "brand", "port", "computer",
         "seq", "time", "handoff"]
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL", what, flush=True)


def ask(method, path, headers=None, address="127.0.0.1", body=None):
    c = http.client.HTTPConnection(address, port, timeout=10)
    c.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
    for k, v in (headers if headers is not None else {"Host": host}).items():
        c.putheader(k, v)
    c.endheaders(body)
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, {k.lower(): v for k, v in r.getheaders()}, data


def utc(text):
    return datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc).timestamp()


class Stream:
    """An event stream on a raw socket; yields (id, data, arrival time)."""

    def __init__(self):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.sendall(f"GET /api/v1/events HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
        self.buffer = b""
        self.arrival = time.time()
        while b"\r\n\r\n" not in self.buffer:
            self.buffer += self.sock.recv(4096)
        self.arrival = time.time()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        self.status = int(head.split(b" ")[1])
        self.head = head.decode("latin-1").lower()

    def events(self, seconds):
        deadline = time.time() + seconds
        while time.time() < deadline:
            # Chunk sizes stand between events: take the lines of the event fields only.
            while b"\n\n" in self.buffer:
                raw, self.buffer = self.buffer.split(b"\n\n", 1)
                fields = dict(line.split(": ", 1) for line in raw.decode().split("\n")
                              if line.startswith(("id: ", "data: ", "event: ")))
                if "data" in fields:
                    yield int(fields["id"]), json.loads(fields["data"]), self.arrival
            self.sock.settimeout(max(0.05, deadline - time.time()))
            try:
                more = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not more:
                return
            self.arrival = time.time()
            self.buffer += more

    def close(self):
        self.sock.close()


# The reading.
status, headers, body = ask("GET", "/api/v1/weight")
check(status == 200, f"GET /api/v1/weight: {status}")
reading = json.loads(body)
check(list(reading) == names, f"names {list(reading)}")
check(list(reading.get("handoff") or {}) == ["ok", "ageMs", "error"] and reading["handoff"]["ok"] is True
      and reading["handoff"]["error"] is None, f"handoff {reading.get('handoff')}")
check(headers.get("cache-control") == "no-store", f"Cache-Control {headers}")
status, headers, body = ask("HEAD", "/api/v1/weight")
check(status == 200 and body == b"", f"HEAD: {status} {body!r}")
status, headers, body = ask("GET", "/")
check(status == 200 and headers.get("content-security-policy") == "default-src 'self'",
      f"GET /: {status} {headers}")

# The events follow the scale, each within its tick.
stream = Stream()
check(stream.status == 200 and "content-type: text/event-stream" in stream.head, stream.head)
seen, last_seq, late = [], None, []
for seq, data, arrival in stream.events(20):
    check(last_seq is None or seq > last_seq, f"seq {seq} after {last_seq}")
    check(seq == data["seq"], f"id {seq} and seq {data['seq']}")
    if last_seq is not None and arrival - utc(data["time"]) > 0.25:
        late.append((seq, round(arrival - utc(data["time"]), 3)))
    last_seq = seq
    if data["state"] == "ok" and data["text"] not in seen:
        seen.append(data["text"])
        status, _, body = ask("GET", "/api/v1/weight")
        now = json.loads(body)
        check(now["seq"] >= seq and now["state"] == "ok", f"GET after event {seq}: {now}")
    if all(w in seen for w in weights):
        break
stream.close()
check(all(w in seen for w in weights), f"weights seen {seen}, expected {weights}")
check(not late, f"events later than 250 ms after their reading: {late}")

# Refusals.
many = {"Host": host}
many.update({f"X-Filler-{i}": "a" * 80 for i in range(100)})
cases = [
    ("GET", "/api/v1/weight", {"Host": f"evil.example:{port}"}, 403),
    ("GET", "/api/v1/weight", {"Host": host, "Origin": "https://evil.example"}, 403),
    ("GET", "/api/v1/events", {"Host": host, "Origin": "https://evil.example"}, 403),
    ("POST", "/api/v1/weight", {"Host": host, "Content-Length": "0"}, 405),
    ("GET", "/api/v1/weight", many, 431),
    ("GET", "/nothing", {"Host": host}, 404),
]
for method, path, h, expected in cases:
    status, headers, _ = ask(method, path, h)
    check(status == expected, f"{method} {path} {list(h)[:2]}: {status}, expected {expected}")
status, headers, _ = ask("GET", "/api/v1/weight", {"Host": host, "Origin": origin})
check(status == 200 and headers.get("access-control-allow-origin") == origin
      and headers.get("vary") == "Origin", f"listed origin: {status} {headers}")
status, headers, _ = ask("OPTIONS", "/api/v1/weight", {
    "Host": host, "Origin": origin, "Access-Control-Request-Method": "GET",
    "Access-Control-Request-Private-Network": "true"})
check(status == 204 and headers.get("access-control-allow-private-network") == "true",
      f"preflight: {status} {headers}")

# The stream cap, and plain requests while it is reached.
streams = [Stream() for _ in range(32)]
check(all(s.status == 200 for s in streams), "32 streams")
status, headers, _ = ask("GET", "/api/v1/events")
check(status == 503, f"stream beyond the cap: {status}")
status, _, _ = ask("GET", "/api/v1/weight")
check(status == 200, f"GET while the streams are full: {status}")
for s in streams:
    s.close()

# Loopback only: what listens on the port, and the other addresses of this host.
listening = set()
for name in ("/proc/net/tcp", "/proc/net/tcp6"):
    for line in open(name).read().splitlines()[1:]:
        local, state = line.split()[1], line.split()[3]
        if state == "0A" and int(local.rsplit(":", 1)[1], 16) == port:
            listening.add(local.rsplit(":", 1)[0])
check(listening == {"0100007F", "00000000000000000000000001000000"}, f"listening on {listening}")
others = subprocess.run(["hostname", "-I"], capture_output=True, text=True).stdout.split()
for address in others:
    if address.startswith("fe80"):
        continue
    try:
        socket.create_connection((address, port), timeout=2).close()
        check(False, f"answered on {address}")
    except OSError:
        pass
status, _, _ = ask("GET", "/api/v1/weight", {"Host": f"[::1]:{port}"}, address="::1")
check(status == 200, f"GET on ::1: {status}")



# Hostile requests, one connection each: the answers' statuses in order, and
# whether the server closes at once (True) or after the idle time (False).
def answers_of(data):
    out = []
    while b"\r\n\r\n" in data:
        head, rest = data.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        if not lines[0].startswith("HTTP/1.1 "):
            break
        fields = {l.split(":", 1)[0].lower(): l.split(":", 1)[1].strip() for l in lines[1:] if ":" in l}
        length = int(fields.get("content-length", "0"))
        out.append((int(lines[0].split(" ")[1]), fields))
        data = rest[length:]
    return out


def exchange(data, trickle=0.0, within=4.0):
    """Sends `data` (a byte every `trickle` s when set), then reads to the close:
    (answers, closed, seconds from the end of sending to the close)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=within)
    try:
        if trickle:
            for i in range(len(data)):
                s.send(data[i:i + 1])
                time.sleep(trickle)
        else:
            s.sendall(data)
    except OSError:
        pass  # closed before it took everything
    sent, got, closed = time.time(), b"", False
    while time.time() - sent < within:
        try:
            more = s.recv(65536)
        except socket.timeout:
            break
        except OSError:
            closed = True
            break
        if not more:
            closed = True
            break
        got += more
    s.close()
    return answers_of(got), closed, time.time() - sent


def req(path, extra="", method="GET"):
    return f"{method} {path} HTTP/1.1\r\nHost: {host}\r\n{extra}\r\n".encode()


own = f"Origin: http://{host}\r\n"
hostile = [
    ("a header line of 1 MiB", req("/api/v1/weight", "X-Big: " + "a" * (1 << 20) + "\r\n"), [431], True),
    ("20 000 header lines", req("/api/v1/weight", "".join(f"X-{i}: a\r\n" for i in range(20000))),
     [431], True),
    ("a body on GET", req("/api/v1/weight", "Content-Length: 5\r\n") + b"hello", [400], True),
    ("two Host lines", req("/api/v1/weight", f"Host: {host}\r\n"), [400], True),
    ("two Origin lines", req("/api/v1/weight", own + own), [400], True),
    ("a request in the body of a refused one",
     req("/api/v1/weight", f"Content-Length: {len(req('/api/v1/weight'))}\r\n", "POST")
     + req("/api/v1/weight"), [405], True),
    ("three pipelined requests", req("/api/v1/weight") + req("/status.css") + req("/"),
     [200, 200, 200], False),
    ("pipelined, the second refused", req("/api/v1/weight") + req("/nothing") + req("/"),
     [200, 404], True),
]
for name, data, statuses, at_once in hostile:
    answers, closed, took = exchange(data)
    got = [a[0] for a in answers]
    check(got == statuses and closed, f"{name}: {got}, closed {closed}, expected {statuses}")
    if answers and at_once:
        check(answers[-1][1].get("connection") == "close" and took < 1.0,
              f"{name}: not closed at once ({took:.2f} s, {answers[-1][1]})")
    if answers and not at_once:
        check(took >= 1.5, f"{name}: closed after {took:.2f} s, not after the idle time")
answers, closed, took = exchange(req("/api/v1/weight"), trickle=0.05)
check(not answers and closed, f"a head trickled byte by byte: {answers}, closed {closed}")


# A crowd of hostile clients (1 100 idle connections, 50 heads trickled byte by
# byte, 2 header floods; each reconnecting when closed) for some seconds: the
# hand-off file keeps changing with the scale, and fresh GETs are answered.
class Crowd:
    def __init__(self):
        self.stop = False
        self.threads = [threading.Thread(target=f, daemon=True)
                        for f in (self.idle, self.slow, self.flood, self.flood)]
        for t in self.threads:
            t.start()

    def connect(self):
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=2)
        except OSError:
            return None

    def idle(self):
        socks = [self.connect() for _ in range(1100)]
        while not self.stop:
            p = select.poll()
            for s in socks:
                if s:
                    p.register(s, select.POLLIN)
            gone = {fd for fd, _ in p.poll(200)}
            for i, s in enumerate(socks):
                if s is None or s.fileno() in gone:
                    if s:
                        s.close()
                    socks[i] = self.connect()
        for s in socks:
            if s:
                s.close()

    def slow(self):
        data = req("/api/v1/weight", "X-Slow: " + "a" * 200)
        socks = [[self.connect(), 0] for _ in range(50)]
        while not self.stop:
            for c in socks:
                try:
                    c[0].send(data[c[1]:c[1] + 1])
                    c[1] += 1
                except (OSError, AttributeError):
                    if c[0]:
                        c[0].close()
                    c[0], c[1] = self.connect(), 0
            time.sleep(0.1)
        for c in socks:
            if c[0]:
                c[0].close()

    def flood(self):
        lines = b"".join(b"X-Flood: %d\r\n" % i for i in range(300))
        while not self.stop:
            s = self.connect()
            if s is None:
                continue
            try:
                s.sendall(b"GET / HTTP/1.1\r\n")
                while not self.stop:
                    s.sendall(lines)
            except OSError:
                pass
            s.close()

    def end(self):
        self.stop = True
        for t in self.threads:
            t.join()


def handoff_changes(seconds):
    """The times the hand-off file took a new content, watched for `seconds`."""
    changes, last, end = [time.time()], None, time.time() + seconds
    while time.time() < end:
        try:
            now = open(handoff, "rb").read()
        except OSError:
            now = last
        if now != last:
            if last is not None:
                changes.append(time.time())
            last = now
        time.sleep(0.01)
    changes.append(time.time())
    return [b - a for a, b in zip(changes, changes[1:])]


quiet = handoff_changes(4)
crowd = Crowd()
time.sleep(1)
fresh = []


def fresh_gets():
    for _ in range(12):
        started = time.time()
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            c.request("GET", "/api/v1/weight", headers={"Host": host})
            fresh.append((c.getresponse().status, time.time() - started))
            c.close()
        except OSError as e:
            fresh.append((str(e), time.time() - started))
        time.sleep(0.5)


gets = threading.Thread(target=fresh_gets, daemon=True)
gets.start()
loaded = handoff_changes(6)
gets.join()
crowd.end()
# The scale's weight changes every 1.2 s and the file takes it at the next
# 500 ms tick: more than 1 s beyond that is a late write.
check(max(loaded) < 2.7, f"hand-off file late under the crowd: gaps {[round(g, 2) for g in loaded]}")
check(fresh and all(s == 200 for s, _ in fresh), f"fresh GETs under the crowd: {fresh}")
print(f"endpoint_check: hand-off gaps alone {max(quiet):.2f} s, under the crowd {max(loaded):.2f} s at most; "
      f"{len(fresh)} fresh GETs answered in {max(t for _, t in fresh):.3f} s at most")

print(f"endpoint_check: {len(failures)} failures; weights seen {seen}; other addresses {others}")
sys.exit(1 if failures else 0)
