"""A real nginx on loopback: one process, run as the current user, with its configuration,
logs, pid and temporary files in a folder of its own. Plain HTTP/1.1, or TLS offering
HTTP/2 by ALPN or HTTP/1.1 alone; one line in its access log per request."""

import collections
import os
import re
import signal
import socket
import subprocess
import threading
import time

from support.ports import on_free_ports

NGINX = "/usr/sbin/nginx"

# One line per request; $connection is nginx's serial number of the connection, and
# $ssl_session_reused "r" for a resumed TLS session, "." for a new one.
LOG_FORMAT = ("$connection|$connection_requests|$server_addr|$server_port|$server_protocol|"
              "$request_method|$status|$content_length|$body_bytes_sent|$ssl_session_reused|"
              "$msec|$request_uri")

# A request of the access log. The first seven fields come first, so that a test may take
# an entry as the tuple (connection, protocol, method, uri, status, address, reused).
Entry = collections.namedtuple("Entry", "connection protocol method uri status address reused "
                                        "port connection_requests content_length body_bytes "
                                        "time")

CONFIG = """\
{user}daemon off;
master_process off;
worker_processes 1;
pid {wd}/nginx.pid;
error_log {wd}/error.log warn;
events {{ worker_connections 8192; }}
http {{
  log_format tavrin '{log_format}';
  access_log {wd}/access.log tavrin;
  client_body_temp_path {wd}/tmp/body;
  proxy_temp_path {wd}/tmp/proxy;
  fastcgi_temp_path {wd}/tmp/fastcgi;
  uwsgi_temp_path {wd}/tmp/uwsgi;
  scgi_temp_path {wd}/tmp/scgi;
{http}
{servers}}}
"""
SERVER = """\
  server {{
{listens}{tls}    location / {{ {answer} }}
{locations}
  }}
"""

_version_cache = []


def version():
    """nginx's version as a tuple of three numbers."""
    if not _version_cache:
        out = subprocess.run([NGINX, "-v"], stderr=subprocess.PIPE, stdout=subprocess.DEVNULL,
                             check=True).stderr.decode()
        m = re.search(r"nginx/(\d+)\.(\d+)\.(\d+)", out)
        _version_cache.append(tuple(int(x) for x in m.groups()) if m else (0, 0, 0))
    return _version_cache[0]


class Nginx:
    """nginx giving the answer `answer` (the body of `location /`, 204 by default) to every
    path, on `ports` ports (a server block each) of each of `hosts`. With `cert` and `key`
    over TLS, offering h2 by ALPN when `http2` is on; without TLS it speaks HTTP/1.1 only.
    `locations` goes into each server block as it is, `http` into the http block (keep-alive
    and session cache settings, say). `start` returns the started server."""

    def __init__(self, folder, cert=None, key=None, http2=True, hosts=None, ports=1,
                 answer="return 204;", locations="", http=""):
        self.folder = os.path.abspath(folder)
        self.cert = cert
        self.key = key
        self.http2 = bool(http2 and cert)
        self.hosts = list(hosts or ["127.0.0.1"])  # it listens on each, on every port
        self.port_count = ports
        self.answer = answer
        self.locations = locations
        self.http = http
        self.ports = []
        self.port = None
        self.url = None
        self.proc = None

    def _config(self):
        flags, tls = "", ""
        if self.cert:
            flags = " ssl"
            tls = "    ssl_certificate %s;\n    ssl_certificate_key %s;\n" % (
                os.path.abspath(self.cert), os.path.abspath(self.key))
            if self.http2:
                # "listen ... http2" became the "http2" directive in 1.25.1.
                if version() >= (1, 25, 1):
                    tls += "    http2 on;\n"
                else:
                    flags += " http2"
        servers = "".join(SERVER.format(
            listens="".join("    listen %s:%d%s;\n" % (h, port, flags) for h in self.hosts),
            tls=tls, answer=self.answer, locations=self.locations) for port in self.ports)
        # As root, nginx gives its temporary folders to the worker's account, "nobody"
        # unless told; in a user namespace of the test's own no such account exists.
        user = "user root root;\n" if os.geteuid() == 0 else ""
        return CONFIG.format(user=user, wd=self.folder, log_format=LOG_FORMAT, http=self.http,
                             servers=servers)

    def start(self, timeout=10):
        os.makedirs(os.path.join(self.folder, "tmp"), exist_ok=True)
        conf = os.path.join(self.folder, "nginx.conf")

        def launch(ports):
            self.ports = ports
            with open(conf, "w") as f:
                f.write(self._config())
            with open(os.path.join(self.folder, "nginx.out"), "ab") as out:
                self.proc = subprocess.Popen(
                    [NGINX, "-p", self.folder, "-c", conf, "-e", self.folder + "/error.log"],
                    stdin=subprocess.DEVNULL, stdout=out, stderr=out)
            if self._wait_ports(timeout):
                return True
            self.proc.kill()
            self.proc.wait()
            return False if "Address already in use" in self.error_log() else None

        if on_free_ports(self.port_count, launch) is None:
            raise RuntimeError("nginx did not start:\n" + self.error_log())
        self.port = self.ports[0]
        self.url = self.url_for(self.hosts[0])
        return self

    def url_for(self, host, i=0):
        """The base URL of the `i`-th port on `host`."""
        return "%s://%s:%d" % ("https" if self.cert else "http", host, self.ports[i])

    def _wait_ports(self, timeout):
        """True once every host and port takes a connection; nginx says nothing when it is
        up, so each is tried until it does."""
        deadline = time.monotonic() + timeout
        pending = [(h, p) for h in self.hosts for p in self.ports]
        pause = threading.Event()
        while pending and time.monotonic() < deadline and self.proc.poll() is None:
            try:
                socket.create_connection(pending[0], timeout=1).close()
                pending.pop(0)
            except OSError:
                pause.wait(0.01)
        return not pending

    def stop(self):
        """Stops nginx, letting the requests under way end and be logged."""
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def error_log(self):
        try:
            with open(os.path.join(self.folder, "error.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def log_entries(self):
        """The access log as Entry records; nginx writes each line as its request ends."""
        out = []
        try:
            with open(os.path.join(self.folder, "access.log")) as f:
                for line in f:
                    parts = line.rstrip("\n").split("|", 11)
                    if len(parts) != 12:
                        continue
                    (conn, conn_requests, addr, port, proto, method, status, length, body,
                     reused, msec, uri) = parts
                    out.append(Entry(int(conn), proto, method, uri, int(status), addr, reused,
                                     int(port), int(conn_requests), length,
                                     int(body) if body.isdigit() else 0, float(msec)))
        except FileNotFoundError:
            pass
        return out

    def requests(self):
        """The access log as (connection, protocol, method, uri, status) tuples."""
        return [tuple(e[:5]) for e in self.log_entries()]

    def wait_requests(self, n, timeout=10):
        """Waits until the access log holds `n` requests and returns them."""
        deadline = time.monotonic() + timeout
        pause = threading.Event()
        while True:
            got = self.requests()
            if len(got) >= n or time.monotonic() > deadline:
                if len(got) < n:
                    raise AssertionError("nginx logged %d requests, not %d: %r" % (
                        len(got), n, got))
                return got
            pause.wait(0.02)

    def connections(self):
        """How many distinct connections carried the requests logged so far."""
        return len({e.connection for e in self.log_entries()})

    def established(self):
        """How many client connections nginx holds open (ESTABLISHED on its ports)."""
        ports = {"%04X" % p for p in self.ports}
        count = 0
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            try:
                with open(table) as f:
                    lines = f.read().splitlines()[1:]
            except OSError:
                continue
            for line in lines:
                fields = line.split()
                if fields[3] == "01" and fields[1].rsplit(":", 1)[1] in ports:
                    count += 1
        return count

    def wait_idle_closed(self, deadline):
        """Returns once nginx has closed every idle connection (its keep-alive timeout). The
        kernel offers no event for another process's close, so its table is read every
        100 ms until then."""
        pause = threading.Event()
        while self.established():
            if time.monotonic() > deadline:
                raise RuntimeError("nginx kept %d connections open" % self.established())
            pause.wait(0.1)
