#!/usr/bin/env python3
"""Rolling restarts behind HAProxy, counted: does a drain lose requests?

Two instances of lb_app (two threads each) behind HAProxy with a plain
configuration: `retries 3`, `option redispatch`, an HTTP health check every
200 ms, and no `retry-on` (so a request that reached an instance and got no
answer is an error for the client). Under load, each instance is restarted
with SIGTERM twice, one at a time, the next only once HAProxy has the
restarted one up again. Three loads, one after another, 20 s each:

  get     wrk, 32 keep-alive connections, GET /name
  post    wrk, 32 keep-alive connections, POST /upload of 512 bytes
  python  64 http.client keep-alive clients, each sending GET /name every
          50 to 200 ms

For each it prints the requests, the socket errors and the non-2xx
answers. Only loopback addresses are used, on free ports below the system's
range for outgoing connections; every process is started here and stopped
by its id; every wait is bounded.

Usage: bench/rolling_restart.py BUILD_DIR [RUNS] [LOADS]
  RUNS   how many times to run every load (1)
  LOADS  comma-separated, of get,post,python (all)
Environment: GRACE_MS the instances' drain grace (lb_app's own default if
unset), SECONDS_PER_LOAD (20), RESTART_ROUNDS (2; 0 for the load alone, to
see what it loses without restarts).
"""

import http.client
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HAPROXY = shutil.which("haproxy") or "/usr/sbin/haproxy"
WRK = shutil.which("wrk")


def port_is_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def free_ports(count):
    low, high = 20000, 32000
    ports = []
    start = (os.getpid() * 7919) % (high - low)
    for i in range(400):
        port = low + (start + i * 131) % (high - low)
        if port != 9999 and port not in ports and port_is_free(port):
            ports.append(port)
            if len(ports) == count:
                return ports
    sys.exit(f"only {len(ports)} of {count} free loopback ports in {low}-{high}")


def health(port):
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
        c.request("GET", "/health")
        ok = c.getresponse().status == 200
        c.close()
        return ok
    except OSError:
        return False


class Instance:
    def __init__(self, app, name, port, folder):
        self.app, self.name, self.port, self.folder = app, name, port, folder
        self.process = None
        self.starts = 0

    def start(self):
        self.starts += 1
        args = [self.app, str(self.port), self.name, "2"]
        if os.environ.get("GRACE_MS"):
            args.append(os.environ["GRACE_MS"])
        log = open(os.path.join(self.folder, f"lb_app_{self.name}_{self.starts}.log"), "w")
        self.process = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                sys.exit(f"lb_app {self.name} ended at start with status {self.process.returncode}")
            if health(self.port):
                return
            time.sleep(0.01)
        sys.exit(f"lb_app {self.name} did not answer /health within 10 s")

    def stop(self, timeout=15):
        """SIGTERM; returns the ms until it exited (and its status)."""
        begin = time.monotonic()
        self.process.send_signal(signal.SIGTERM)
        try:
            status = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = self.process.wait(5)
            print(f"  lb_app {self.name} did not end within {timeout} s of SIGTERM: killed")
        return int((time.monotonic() - begin) * 1000), status


def haproxy_configuration(ports, stats):
    # Only abnormal requests are logged (dontlog-normal), to haproxy.log
    # of the run: what a lost request met, by its termination state.
    return f"""global
  maxconn 4000
  stats socket {stats} level admin
  log stderr format raw local0

defaults
  mode http
  log global
  option httplog
  option dontlog-normal
  timeout connect 1s
  timeout client 10s
  timeout server 10s
  timeout check 1s
  retries 3
  option redispatch

frontend lb
  bind 127.0.0.1:{ports[0]}
  default_backend instances

backend instances
  balance roundrobin
  option httpchk
  http-check send meth GET uri /health ver HTTP/1.1 hdr Host lb
  http-check expect status 200
  default-server check inter 200ms fall 2 rise 2
  server a 127.0.0.1:{ports[1]}
  server b 127.0.0.1:{ports[2]}
"""


def server_up(stats, name):
    """Whether HAProxy has server `name` up, from its stats socket."""
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(1)
            s.connect(stats)
            s.sendall(b"show stat\n")
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
    except OSError:
        return False
    lines = data.decode(errors="replace").splitlines()
    if not lines:
        return False
    header = lines[0].lstrip("# ").split(",")
    for line in lines[1:]:
        fields = line.split(",")
        if len(fields) == len(header):
            row = dict(zip(header, fields))
            if row["pxname"] == "instances" and row["svname"] == name:
                return row["status"] == "UP"
    return False


def wait_until(done, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if done():
            return True
        time.sleep(0.02)
    return done()


def restarts(instances, stats, rounds, report):
    """Each instance in turn, `rounds` times: SIGTERM, wait for its exit,
    start it again, wait until HAProxy has it up."""
    for _ in range(rounds):
        for instance in instances:
            took, status = instance.stop()
            instance.start()
            up = wait_until(lambda: server_up(stats, instance.name), 10)
            report.append(f"{instance.name}: exit {status} {took} ms after SIGTERM"
                          + ("" if up else ", NOT up again within 10 s"))


def run_wrk(port, seconds, script):
    out = subprocess.run([WRK, "-t2", "-c32", f"-d{seconds}s", "-s", script,
                          f"http://127.0.0.1:{port}/"],
                         capture_output=True, text=True, timeout=seconds + 60).stdout
    requests = re.search(r"(\d+) requests in", out)
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return {
        "requests": int(requests.group(1)) if requests else -1,
        "socket_errors": sum(int(g) for g in errors.groups()) if errors else 0,
        "socket_detail": errors.group(0) if errors else "",
        "non2xx": int(non2xx.group(1)) if non2xx else 0,
    }


def run_python_clients(port, seconds, clients=64):
    stop = time.monotonic() + seconds
    counts = {"requests": 0, "socket_errors": 0, "non2xx": 0}
    lock = threading.Lock()
    failures = []

    def client(index):
        rng = random.Random(index)
        connection = None
        while time.monotonic() < stop:
            try:
                if connection is None:
                    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
                connection.request("GET", "/name")
                response = connection.getresponse()
                response.read()
                with lock:
                    counts["requests"] += 1
                    if not 200 <= response.status < 300:
                        counts["non2xx"] += 1
                if response.will_close:
                    connection.close()
                    connection = None
            except (OSError, http.client.HTTPException) as e:
                with lock:
                    counts["requests"] += 1
                    counts["socket_errors"] += 1
                    if len(failures) < 10:
                        failures.append(f"client {index}: {type(e).__name__}: {e}")
                if connection is not None:
                    connection.close()
                connection = None
            time.sleep(rng.uniform(0.05, 0.2))
        if connection is not None:
            connection.close()

    threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(seconds + 30)
    counts["socket_detail"] = "; ".join(failures)
    return counts


def one_run(app, load, seconds, folder):
    ports = free_ports(3)
    instances = [Instance(app, name, port, folder) for name, port in zip("ab", ports[1:])]
    for instance in instances:
        instance.start()
    stats = os.path.join(folder, "haproxy.sock")
    config = os.path.join(folder, "haproxy.cfg")
    with open(config, "w") as f:
        f.write(haproxy_configuration(ports, stats))
    haproxy_log = open(os.path.join(folder, "haproxy.log"), "w")
    haproxy = subprocess.Popen([HAPROXY, "-db", "-f", config], stdout=haproxy_log,
                               stderr=subprocess.STDOUT)
    try:
        if not wait_until(lambda: all(server_up(stats, i.name) for i in instances), 10):
            sys.exit("HAProxy did not have both instances up within 10 s")
        report = []
        # The restarts begin once the load runs, and end well before it does.
        rounds = int(os.environ.get("RESTART_ROUNDS", "2"))
        restarter = threading.Timer(1.0, restarts, (instances, stats, rounds, report))
        restarter.start()
        if load == "python":
            result = run_python_clients(ports[0], seconds)
        else:
            script = os.path.join(folder, f"{load}.lua")
            with open(script, "w") as f:
                f.write('wrk.path = "/name"\n' if load == "get" else
                        'wrk.method = "POST"\nwrk.path = "/upload"\n'
                        'wrk.body = string.rep("p", 512)\n'
                        'wrk.headers["Content-Type"] = "application/octet-stream"\n')
            result = run_wrk(ports[0], seconds, script)
        restarter.join(60)
        result["restarts"] = report
        return result
    finally:
        haproxy.send_signal(signal.SIGTERM)
        try:
            haproxy.wait(5)
        except subprocess.TimeoutExpired:
            haproxy.kill()
            haproxy.wait(5)
        for instance in instances:
            if instance.process is not None and instance.process.poll() is None:
                instance.stop(5)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    app = os.path.join(sys.argv[1], "wire", "lb_app")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    loads = sys.argv[3].split(",") if len(sys.argv) > 3 else ["get", "post", "python"]
    seconds = int(os.environ.get("SECONDS_PER_LOAD", "20"))
    if not os.access(app, os.X_OK):
        sys.exit(f"no lb_app in {sys.argv[1]}/wire: build the wire tests first")
    if not os.access(HAPROXY, os.X_OK):
        sys.exit("no haproxy: install Debian's haproxy (scripts/setup.sh does)")
    if WRK is None and any(l != "python" for l in loads):
        sys.exit("no wrk: install Debian's wrk package")
    clean = {load: 0 for load in loads}
    for run in range(1, runs + 1):
        for load in loads:
            folder = tempfile.mkdtemp(prefix="lirn-rolling-restart.")
            r = one_run(app, load, seconds, folder)
            ok = r["socket_errors"] == 0 and r["non2xx"] == 0 and all(
                "exit 0" in line and "NOT" not in line for line in r["restarts"])
            clean[load] += ok
            print(f"run {run} {load:6}: {r['requests']} requests, {r['socket_errors']} socket "
                  f"errors, {r['non2xx']} non-2xx; restarts: {'; '.join(r['restarts'])}"
                  + (f" [{r['socket_detail']}]" if r["socket_detail"] else ""), flush=True)
            if ok:
                shutil.rmtree(folder)
            else:
                print(f"  logs kept in {folder}", flush=True)
    for load in loads:
        print(f"{load}: {clean[load]} of {runs} runs with 0 socket errors and 0 non-2xx")


if __name__ == "__main__":
    main()
