"""A real nginx on 127.0.0.1 for the tests that need HTTP/2: one process, run as the
current user, with its configuration, logs, pid and temp files in its own folder."""

import os
import re
import signal
import socket
import subprocess
import threading
import time

NGINX = "/usr/sbin/nginx"

# One line per request; $connection is nginx's serial number of the connection.
LOG_FORMAT = ('$connection $connection_requests $server_protocol $request_method "$request_uri" '
              '$status $server_addr $ssl_session_reused')
_LOG_LINE = re.compile(r'^(\d+) (\d+) (\S+) (\S+) "(.*)" (\d{3}) (\S+) (\S+)$')

CONFIG = """\
{user}daemon off;
master_process off;
worker_processes 1;
pid {wd}/nginx.pid;
error_log {wd}/error.log info;
events {{ worker_connections 512; }}
http {{
  log_format tavrin '{log_format}';
  access_log {wd}/access.log tavrin;
  client_body_temp_path {wd}/tmp/body;
  proxy_temp_path {wd}/tmp/proxy;
  fastcgi_temp_path {wd}/tmp/fastcgi;
  uwsgi_temp_path {wd}/tmp/uwsgi;
  scgi_temp_path {wd}/tmp/scgi;
{http_extra}
  server {{
{listens}
{tls}    location / {{ return 204; }}
{extra}
  }}
}}
"""


def _version():
    out = subprocess.run([NGINX, "-v"], stderr=subprocess.PIPE, stdout=subprocess.DEVNULL,
                         check=True).stderr.decode()
    m = re.search(r"nginx/(\d+)\.(\d+)\.(\d+)", out)
    return tuple(int(x) for x in m.groups()) if m else (0, 0, 0)


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    """nginx answering 204 on every path; with `cert` and `key` over TLS, and then, when
    `http2` is on, offering h2 by ALPN. `extra_locations` goes into the server block
    as it is. Without TLS it speaks HTTP/1.1 only."""

    def __init__(self, workdir, cert=None, key=None, http2=True, extra_locations="", hosts=None,
                 extra_http=""):
        self.workdir = os.path.abspath(workdir)
        self.cert = cert
        self.key = key
        self.http2 = bool(http2 and cert)
        self.extra_locations = extra_locations
        self.hosts = list(hosts or ["127.0.0.1"])  # it listens on each, on one port
        self.extra_http = extra_http  # into the http block as it is
        self.port = None
        self.url = None
        self.proc = None

    def _config(self, port):
        flags, tls = "", ""
        if self.cert:
            flags = " ssl"
            tls = "    ssl_certificate %s;\n    ssl_certificate_key %s;\n" % (
                os.path.abspath(self.cert), os.path.abspath(self.key))
            if self.http2:
                # "listen ... http2" became the "http2" directive in 1.25.1.
                if _version() >= (1, 25, 1):
                    tls += "    http2 on;\n"
                else:
                    flags += " http2"
        listens = "".join("    listen %s:%d%s;\n" % (h, port, flags) for h in self.hosts)
        # As root, nginx gives its temporary folders to the worker's account, "nobody"
        # unless told; in a user namespace of the test's own no such account exists.
        user = "user root root;\n" if os.geteuid() == 0 else ""
        return CONFIG.format(user=user, wd=self.workdir, listens=listens, tls=tls,
                             extra=self.extra_locations, log_format=LOG_FORMAT,
                             http_extra=self.extra_http)

    def start(self, timeout=10):
        os.makedirs(os.path.join(self.workdir, "tmp"), exist_ok=True)
        conf = os.path.join(self.workdir, "nginx.conf")
        for _ in range(5):  # another process may take the free port before nginx binds it
            port = _free_port()
            with open(conf, "w") as f:
                f.write(self._config(port))
            out = open(os.path.join(self.workdir, "nginx.out"), "ab")
            self.proc = subprocess.Popen(
                [NGINX, "-p", self.workdir, "-c", conf, "-e", self.workdir + "/error.log"],
                stdin=subprocess.DEVNULL, stdout=out, stderr=out)
            out.close()
            if self._wait_port(port, timeout):
                self.port = port
                self.url = self.url_for(self.hosts[0])
                return self
            self.proc.wait()
            if "Address already in use" not in self.error_log():
                break
        raise RuntimeError("nginx did not start:\n" + self.error_log())

    def url_for(self, host):
        return "%s://%s:%d" % ("https" if self.cert else "http", host, self.port)

    def _wait_port(self, port, timeout):
        deadline = time.monotonic() + timeout
        pause = threading.Event()
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                socket.create_connection((self.hosts[0], port), timeout=1).close()
                return True
            except OSError:
                pause.wait(0.02)
        self.proc.kill()
        return False

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def error_log(self):
        try:
            with open(os.path.join(self.workdir, "error.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def requests(self):
        """The access log as (connection, protocol, method, uri, status) tuples; nginx
        writes each line as its request ends."""
        return [r[:5] for r in self.log_entries()]

    def log_entries(self):
        """The access log as (connection, protocol, method, uri, status, server address,
        TLS session reused) tuples; the last is "r" for a resumed session, "." else."""
        out = []
        try:
            with open(os.path.join(self.workdir, "access.log")) as f:
                for line in f:
                    m = _LOG_LINE.match(line.rstrip("\n"))
                    if m:
                        c, _, proto, method, uri, status, addr, reused = m.groups()
                        out.append((int(c), proto, method, uri, int(status), addr, reused))
        except FileNotFoundError:
            pass
        return out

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
        return len({r[0] for r in self.requests()})
