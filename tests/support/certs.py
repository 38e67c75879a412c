"""Throw-away certificate authorities and server certificates (P-256, with `cryptography`),
and the trusted roots built from them: bundles, hashed folders, and a stand-in for the
system's roots that a command sees in place of the real ones."""

import datetime
import ipaddress
import os
import re
import shutil
import subprocess
import tempfile

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

# Where every default of libcurl and OpenSSL on Debian leads, and its bundle.
SYSTEM_ROOTS = "/etc/ssl/certs"
SYSTEM_BUNDLE = os.path.join(SYSTEM_ROOTS, "ca-certificates.crt")

_PEM = re.compile(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", re.S)


class CA:
    """A certificate authority: its `name`, certificate and key (objects), the files they
    are stored in, and the certificate as PEM text."""

    def __init__(self, name, cert, key, cert_path, key_path):
        self.name = name
        self.cert = cert
        self.key = key
        self.cert_path = cert_path
        self.key_path = key_path
        self.pem = cert.public_bytes(serialization.Encoding.PEM).decode()


def _slug(text):
    return re.sub(r"[^A-Za-z0-9.-]+", "-", text).strip("-") or "cert"


def _fresh_path(dir, stem, suffix):
    path = os.path.join(dir, stem + suffix)
    n = 1
    while os.path.exists(path):
        n += 1
        path = os.path.join(dir, "%s-%d%s" % (stem, n, suffix))
    return path


def _write_pair(dir, stem, cert, key):
    cert_path = _fresh_path(dir, stem, ".crt")
    key_path = cert_path[:-len(".crt")] + ".key"
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    fd = os.open(key_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM,
                                  serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return cert_path, key_path


def _now():
    return datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)


def _key_usage(signs_certificates):
    return x509.KeyUsage(digital_signature=not signs_certificates, content_commitment=False,
                         key_encipherment=False, data_encipherment=False, key_agreement=False,
                         key_cert_sign=signs_certificates, crl_sign=signs_certificates,
                         encipher_only=False, decipher_only=False)


def make_ca(dir, name="Test CA"):
    """A new CA named `name`, its files in `dir`."""
    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    now = _now()
    cert = (x509.CertificateBuilder()
            .subject_name(subject).issuer_name(subject)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=3650))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(_key_usage(True), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()),
                           critical=False)
            .sign(key, hashes.SHA256()))
    cert_path, key_path = _write_pair(dir, _slug(name), cert, key)
    return CA(name, cert, key, cert_path, key_path)


def make_cert(dir, ca, names=("127.0.0.1", "localhost"), expired=False, not_yet_valid=False):
    """A server certificate for `names` (IP addresses and host names; the first is also its
    common name) signed by `ca`; returns (cert_path, key_path). An expired one ran out a
    day ago; one not yet valid is valid from tomorrow."""
    key = ec.generate_private_key(ec.SECP256R1())
    alt = []
    for n in names:
        try:
            alt.append(x509.IPAddress(ipaddress.ip_address(n)))
        except ValueError:
            alt.append(x509.DNSName(n))
    now = _now()
    if expired:
        start, end = now - datetime.timedelta(days=30), now - datetime.timedelta(days=1)
    elif not_yet_valid:
        start, end = now + datetime.timedelta(days=1), now + datetime.timedelta(days=365)
    else:
        start, end = now - datetime.timedelta(days=1), now + datetime.timedelta(days=365)
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, names[0])]))
            .issuer_name(ca.cert.subject)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(start).not_valid_after(end)
            .add_extension(x509.SubjectAlternativeName(alt), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(_key_usage(False), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]),
                           critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(
                ca.key.public_key()), critical=False)
            .sign(ca.key, hashes.SHA256()))
    suffix = "-expired" if expired else "-not-yet-valid" if not_yet_valid else ""
    return _write_pair(dir, _slug(names[0]) + suffix, cert, key)


# ---------------------------------------------------------------- trusted roots


def write_relay_files(dir, name):
    """A CA named `name` and a relay certificate for 127.0.0.1 it signed, as the package tests
    hand them to a root: dir/ca.crt, dir/relay.crt and dir/relay.key."""
    ca = make_ca(dir, name)
    cert, key = make_cert(dir, ca)
    shutil.copy(ca.cert_path, os.path.join(dir, "ca.crt"))
    shutil.copy(cert, os.path.join(dir, "relay.crt"))
    shutil.copy(key, os.path.join(dir, "relay.key"))

def pems_of(path):
    """The certificates of the bundle at `path`, as PEM texts; none when it is missing."""
    try:
        with open(path) as f:
            return _PEM.findall(f.read())
    except FileNotFoundError:
        return []


def write_bundle(path, pems):
    """Writes the certificates `pems` (PEM texts) one after the other into a bundle at
    `path`, as ca-certificates writes its own; returns `path`."""
    with open(path, "w") as f:
        f.write("".join(p.strip() + "\n" for p in pems))
    return path


def replace_bundle(path, pems):
    """Replaces the bundle at `path` with the certificates `pems`, as a package does: a new
    file renamed over the old."""
    write_bundle(path + ".new", pems)
    os.rename(path + ".new", path)


def subject_hash(ca):
    """The name OpenSSL looks `ca` up by in a hashed folder: its subject's hash, with the
    first suffix, such as "1a2b3c4d.0"."""
    out = subprocess.run(["openssl", "x509", "-noout", "-subject_hash", "-in", ca.cert_path],
                         check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return out.stdout.decode().strip() + ".0"


def hashed_folder(dir, pems):
    """A new folder under `dir` holding the certificates `pems` (PEM texts), a file each,
    and their subject-hash links, as a CA path for OpenSSL."""
    out = tempfile.mkdtemp(prefix="ca-dir-", dir=dir)
    for i, pem in enumerate(pems):
        write_bundle(os.path.join(out, "cert-%03d.pem" % i), [pem])
    subprocess.run(["openssl", "rehash", out], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)
    if pems and not any(re.fullmatch(r"[0-9a-f]{8}\.\d+", n) for n in os.listdir(out)):
        raise RuntimeError("openssl rehash made no links in " + out)
    return out


def system_roots(dir, cas=(), bundle=True):
    """A new folder under `dir` laid out as SYSTEM_ROOTS is by ca-certificates, for
    with_roots: a hashed folder of the CAs `cas` and of a root CA of its own, and (unless
    not `bundle`) the bundle ca-certificates.crt of them all. That CA stands for the public
    roots: it signs nothing, but the set is never empty."""
    pems = [make_ca(dir, name="Public Root CA").pem] + [ca.pem for ca in cas]
    out = hashed_folder(dir, pems)
    if bundle:
        write_bundle(os.path.join(out, "ca-certificates.crt"), pems)
    return out


def no_roots(dir):
    """A new empty folder under `dir`, for with_roots: no bundle, no hashed CA."""
    return tempfile.mkdtemp(prefix="no-roots-", dir=dir)


def with_roots(cmd, roots):
    """`cmd` to run with the folder `roots` in place of SYSTEM_ROOTS, where every
    default of libcurl and OpenSSL leads. That happens in a private mount namespace,
    inside a user namespace so that it needs no privileges; nothing else changes,
    and the host's own roots, whatever they are, play no part."""
    if shutil.which("unshare") is None:
        raise AssertionError("unshare (util-linux) is needed to set the trusted roots")
    if not os.path.isdir(SYSTEM_ROOTS):
        raise AssertionError(SYSTEM_ROOTS + " is missing; the openssl package makes it")
    return ["unshare", "-Urm", "sh", "-c", 'mount --bind "$1" %s && shift && exec "$@"'
            % SYSTEM_ROOTS, "sh", roots] + list(cmd)
