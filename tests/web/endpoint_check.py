#!/usr/bin/python3
"""Checks a running Quorvel's web endpoint from outside, as a browser or an ERP
would reach it: the JSON, the events as the simulated scale changes, each
refusal with its status, the stream cap, and that only loopback listens.

  endpoint_check.py PORT ORIGIN WEIGHT...

ORIGIN is an origin listed in Origens; the WEIGHTs (as the JSON writes them) are
those that the simulator sends, in turn, each for longer than a tick.
"""
import http.client
import json
import socket
import subprocess
import sys
import time
from datetime import datetime, timezone

port, origin, weights = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
host = f"127.0.0.1:{port}"
names = ["weight", "text", "line", "stable", "negative", "overload", "net", "fault", "ageMs", "state", "brand", "port", "computer",
         "seq", "time"]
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

print(f"endpoint_check: {len(failures)} failures; weights seen {seen}; other addresses {others}")
sys.exit(1 if failures else 0)
