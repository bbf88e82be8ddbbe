"""The remote collection check, through a TLS forwarder in front of the session's Chroma server."""
import datetime
import importlib
import ipaddress
import os
import socket
import ssl
import subprocess
import sys
import threading

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

LAUNCHER = os.path.join(os.path.dirname(sys.executable), "quillmere")
NAME = "my_test_collection"


def _name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def make_ca(cn):
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(_name(cn)).issuer_name(_name(cn)).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                         content_commitment=False, key_encipherment=False, data_encipherment=False,
                                         key_agreement=False, encipher_only=False, decipher_only=False),
                           critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
            .sign(key, hashes.SHA256()))
    return key, cert


def make_server_cert(ca_key, ca_cert):
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(_name("127.0.0.1")).issuer_name(ca_cert.subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
                                                        x509.DNSName("localhost")]), critical=False)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False)
            .sign(ca_key, hashes.SHA256()))
    return key, cert


def pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


class TlsForwarder:
    """Accepts TLS on a loopback port and relays the bytes to a plain TCP backend."""

    def __init__(self, backend_port, cert_file, key_file):
        self.backend_port = backend_port
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert_file, key_file)
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        self.stopped = False
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while not self.stopped:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def _handle(self, conn):
        try:
            tls = self.context.wrap_socket(conn, server_side=True)
        except (ssl.SSLError, OSError):
            conn.close()
            return
        backend = socket.create_connection(("127.0.0.1", self.backend_port))

        def pump(src, dst):
            try:
                while data := src.recv(65536):
                    dst.sendall(data)
            except OSError:
                pass
            finally:
                for s in (src, dst):
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass

        threading.Thread(target=pump, args=(backend, tls), daemon=True).start()
        pump(tls, backend)

    def stop(self):
        self.stopped = True
        self.sock.close()


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    d = tmp_path_factory.mktemp("tls")
    ca_key, ca_cert = make_ca("quillmere test CA")
    key, cert = make_server_cert(ca_key, ca_cert)
    (d / "ca.pem").write_bytes(pem(ca_cert))
    (d / "server.pem").write_bytes(pem(cert))
    (d / "server.key").write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                                     serialization.NoEncryption()))
    _, other_ca = make_ca("another CA")
    (d / "other-ca.pem").write_bytes(pem(other_ca))
    return d


@pytest.fixture
def forwarder(chroma_server, certs):
    client = chroma_server.http_client()
    for c in client.list_collections():
        if c.name == NAME:
            client.delete_collection(NAME)
    fwd = TlsForwarder(chroma_server.port, str(certs / "server.pem"), str(certs / "server.key"))
    yield fwd
    fwd.stop()


def check(tmp_path, fwd, ca_file):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("CHROMA", "QM_CONFIG", "SSL_CERT"))}
    env.update(CHROMA_HOST="127.0.0.1", CHROMA_PORT=str(fwd.port), SSL_CERT_FILE=str(ca_file))
    return subprocess.run([LAUNCHER, "run", "quillmere.chroma.huelink"], capture_output=True, text=True,
                          timeout=120, cwd=tmp_path, env=env)


def test_creates_the_collection_once(tmp_path, forwarder, certs, chroma_server):
    out = check(tmp_path, forwarder, certs / "ca.pem")
    assert (out.returncode, out.stdout) == (0, "Collection created successfully\n"), out.stderr
    assert NAME in [c.name for c in chroma_server.http_client().list_collections()]

    out = check(tmp_path, forwarder, certs / "ca.pem")
    assert out.returncode == 1
    assert out.stdout.startswith("Error creating collection: ") and NAME in out.stdout
    assert out.stdout.count("\n") == 1


@pytest.mark.parametrize("server", ["untrusted", "closed"])
def test_a_server_it_cannot_trust_or_reach_is_one_line(tmp_path, forwarder, certs, chroma_server, server):
    if server == "closed":
        forwarder.stop()
    out = check(tmp_path, forwarder, certs / ("other-ca.pem" if server == "untrusted" else "ca.pem"))
    assert (out.returncode, out.stderr) == (1, "")
    assert out.stdout == ("Error creating collection: Could not connect to a Chroma server. "
                          "Are you sure it is running?\n")
    assert NAME not in [c.name for c in chroma_server.http_client().list_collections()]


def test_import_contacts_nothing(forwarder, monkeypatch):
    monkeypatch.setenv("CHROMA_HOST", "127.0.0.1")
    monkeypatch.setenv("CHROMA_PORT", str(forwarder.port))
    mod = importlib.import_module("quillmere.chroma.huelink")
    assert mod.__version__ == "1.0" and mod.__status__ == "Production"
    assert not hasattr(mod, "huewire") and not hasattr(mod, "collection")
    assert forwarder.accepted == 0
