"""A network of the test's own, for the tests that break it: the test process moves into
new user and network namespaces (loopback only, brought up), where nftables drops what
the test tells it to, and nothing outside is touched. Call enter_private_network() before
any thread starts, as setUpModule does."""

import ctypes
import os
import subprocess

_CLONE_NEWUSER = 0x10000000
_CLONE_NEWNET = 0x40000000
_TABLE = "tavrin_faults"


def enter_private_network():
    uid, gid = os.getuid(), os.getgid()
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(_CLONE_NEWUSER | _CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "unshare: " + os.strerror(ctypes.get_errno()))
    with open("/proc/self/setgroups", "w") as f:
        f.write("deny")
    with open("/proc/self/uid_map", "w") as f:
        f.write("0 %d 1" % uid)
    with open("/proc/self/gid_map", "w") as f:
        f.write("0 %d 1" % gid)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


def _hex_endpoint(text):
    addr, port = text.split(":")
    return ".".join(str(b) for b in reversed(bytes.fromhex(addr))), int(port, 16)


def connections_to(host, port):
    """The local ports of the established TCP connections (IPv4) to `host`:`port`, as seen
    in this network: those of the node, since the relays' own sockets have it as local."""
    ports = []
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            local, remote, state = fields[1], fields[2], fields[3]
            if state == "01" and _hex_endpoint(remote) == (host, port):
                ports.append(_hex_endpoint(local)[1])
    return sorted(ports)


def drop_connections(ports):
    """From now on every packet of the TCP connections with the local `ports` vanishes,
    both ways, as behind a router that forgot them; new connections still get through."""
    if not ports:
        raise AssertionError("no connection to drop")
    listed = ", ".join(str(p) for p in ports)
    rules = ("table inet %s {\n chain out {\n  type filter hook output priority 0;\n"
             "  tcp sport { %s } drop\n  tcp dport { %s } drop\n }\n}\n" % (
                 _TABLE, listed, listed))
    subprocess.run(["nft", "-f", "-"], input=rules.encode(), check=True)


def heal():
    """Drops every rule that drop_connections made."""
    subprocess.run(["nft", "delete", "table", "inet", _TABLE], stderr=subprocess.DEVNULL)
