"""Throw-away certificate authorities and server certificates for the TLS tests."""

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

from harness import slurp


class CA:
    def __init__(self, name, cert, key, cert_path, key_path):
        self.name = name
        self.cert = cert
        self.key = key
        self.cert_path = cert_path
        self.key_path = key_path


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


def make_ca(dir, name="Test CA"):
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
            .add_extension(x509.KeyUsage(digital_signature=False, content_commitment=False,
                                         key_encipherment=False, data_encipherment=False,
                                         key_agreement=False, key_cert_sign=True, crl_sign=True,
                                         encipher_only=False, decipher_only=False),
                           critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()),
                           critical=False)
            .sign(key, hashes.SHA256()))
    cert_path, key_path = _write_pair(dir, _slug(name), cert, key)
    return CA(name, cert, key, cert_path, key_path)


def make_cert(dir, ca, names=("127.0.0.1", "localhost"), expired=False):
    """A server certificate for `names` (IP addresses and host names) signed by `ca`;
    returns (cert_path, key_path). An expired one ran out a day ago."""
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
            .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False,
                                         key_encipherment=False, data_encipherment=False,
                                         key_agreement=False, key_cert_sign=False,
                                         crl_sign=False, encipher_only=False,
                                         decipher_only=False),
                           critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]),
                           critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(
                ca.key.public_key()), critical=False)
            .sign(ca.key, hashes.SHA256()))
    return _write_pair(dir, _slug(names[0]) + ("-expired" if expired else ""), cert, key)


SYSTEM_ROOTS = "/etc/ssl/certs"


def system_roots(dir, ca_paths=(), bundle=True):
    """A new folder under `dir` laid out as SYSTEM_ROOTS is by ca-certificates, for
    with_roots: the bundle ca-certificates.crt (unless not `bundle`) and a subject-hash
    link for each of `ca_paths` and of a root CA of its own. That one stands for the
    public roots: it signs nothing, but the set is never empty."""
    public = make_ca(dir, name="Public Root CA")
    out = hashed_dir(dir, [public.cert_path] + list(ca_paths))
    if bundle:
        with open(os.path.join(out, "ca-certificates.crt"), "wb") as f:
            for p in [public.cert_path] + list(ca_paths):
                f.write(slurp(p, binary=True))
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


def hashed_dir(dir, ca_paths):
    """A new folder under `dir` holding copies of `ca_paths` and their subject-hash links,
    as a CA path for OpenSSL."""
    out = tempfile.mkdtemp(prefix="ca-dir-", dir=dir)
    for p in ca_paths:
        shutil.copy(p, os.path.join(out, os.path.basename(p)))
    subprocess.run(["openssl", "rehash", out], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)
    if not any(re.fullmatch(r"[0-9a-f]{8}\.\d+", n) for n in os.listdir(out)) and ca_paths:
        raise RuntimeError("openssl rehash made no links in " + out)
    return out
