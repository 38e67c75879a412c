"""Free TCP ports on loopback, for servers that must be told their port before they bind it."""

import socket

ATTEMPTS = 5


def free_port(host="127.0.0.1"):
    """A port that nobody listens on at `host` at this moment."""
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def on_free_ports(count, start, attempts=ATTEMPTS):
    """Calls `start(ports)` with `count` free ports until it returns True, trying new ports
    each time: another process may take a port between the look and the bind. Returns the
    ports it succeeded with, or None after `attempts` tries or once `start` returns None
    (a failure that another port would not mend)."""
    for _ in range(attempts):
        ports = [free_port() for _ in range(count)]
        ok = start(ports)
        if ok:
            return ports
        if ok is None:
            break
    return None
