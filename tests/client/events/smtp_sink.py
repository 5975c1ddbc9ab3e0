#!/usr/bin/env python3
"""A real SMTP server for the mail sender tests.

    smtp_sink.py OUTDIR [--mode plain|starttls|tls] [--cert-name NAME] [--login NAME:PASSWORD]
                        [--stall]

Listens on a free loopback port, prints "PORT <n>" once ready, and stores every accepted
message as <outdir>/<n>.eml (the raw bytes of the DATA part) with <n>.env beside it
(HELO name, envelope sender and recipients, one per line). Ends when stdin closes.

With "starttls" (STARTTLS offered and required before anything else) or "tls" (TLS from the
first byte) it makes a test authority (<outdir>/ca.pem), a second one nobody should trust
(<outdir>/other-ca.pem) and a server certificate for NAME (default "localhost") signed by
the first. With --login the server requires that login, and every login tried is written to
<outdir>/auth.log as "<mechanism> <login> ok|refused" (the password only as "ok"/"refused").
--stall never answers the end of a message.
"""
import argparse
import asyncio
import datetime
import ipaddress
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def make_authority(name):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    now = datetime.datetime.utcnow()
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False,
                                         False), critical=True)
            .sign(key, hashes.SHA256()))
    return key, cert


def make_server_cert(ca_key, ca_cert, name):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    alt = [x509.DNSName(name)]
    try:
        alt = [x509.IPAddress(ipaddress.ip_address(name))]
    except ValueError:
        pass
    now = datetime.datetime.utcnow()
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)]))
            .issuer_name(ca_cert.subject).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.SubjectAlternativeName(alt), critical=False)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]),
                           critical=False)
            .sign(ca_key, hashes.SHA256()))
    return key, cert


def write_pem(path, key=None, cert=None):
    from cryptography.hazmat.primitives import serialization
    with open(path, "wb") as f:
        if cert is not None:
            f.write(cert.public_bytes(serialization.Encoding.PEM))
        if key is not None:
            f.write(key.private_bytes(serialization.Encoding.PEM,
                                      serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))


def tls_context(outdir, name):
    ca_key, ca_cert = make_authority("Tarvex test authority")
    write_pem(f"{outdir}/ca.pem", cert=ca_cert)
    _, other = make_authority("Untrusted test authority")
    write_pem(f"{outdir}/other-ca.pem", cert=other)
    key, cert = make_server_cert(ca_key, ca_cert, name)
    write_pem(f"{outdir}/server.pem", key=key, cert=cert)
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(f"{outdir}/server.pem")
    return ctx


class Sink:
    def __init__(self, outdir, stall):
        self.outdir = outdir
        self.count = 0
        self.stall = stall

    async def handle_DATA(self, server, session, envelope):
        if self.stall:
            await asyncio.sleep(3600)
        self.count += 1
        base = f"{self.outdir}/{self.count}"
        with open(base + ".eml.tmp", "wb") as f:
            f.write(envelope.original_content)
        with open(base + ".env", "w", encoding="latin-1") as f:
            f.write(f"{session.host_name}\n{envelope.mail_from}\n")
            f.write("\n".join(envelope.rcpt_tos) + "\n")
        # The message file appears complete or not at all.
        os.rename(base + ".eml.tmp", base + ".eml")
        return "250 OK queued as T1"


def authenticator(outdir, login, implicit_tls):
    user, _, password = login.partition(":")

    def check(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login.decode() == user
              and auth_data.password.decode() == password)
        name = auth_data.login.decode(errors="replace") if isinstance(
            auth_data, LoginPassword) else "?"
        tls = "tls" if implicit_tls or session.ssl else "clear"
        with open(f"{outdir}/auth.log", "a") as f:
            f.write(f"{mechanism} {name} {tls} {'ok' if ok else 'refused'}\n")
        return AuthResult(success=ok, handled=False)

    return check


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("outdir")
    p.add_argument("--mode", default="plain", choices=["plain", "starttls", "tls"])
    p.add_argument("--cert-name", default="localhost")
    p.add_argument("--login")
    p.add_argument("--stall", action="store_true")
    a = p.parse_args()

    loop = asyncio.get_running_loop()
    handler = Sink(a.outdir, a.stall)
    ctx = tls_context(a.outdir, a.cert_name) if a.mode != "plain" else None
    kwargs = dict(decode_data=False, hostname="sink.test")
    if a.mode == "starttls":
        kwargs.update(tls_context=ctx, require_starttls=True)
    if a.login:
        # On the implicit TLS port aiosmtpd does not know the line is encrypted.
        kwargs.update(authenticator=authenticator(a.outdir, a.login, a.mode == "tls"),
                      auth_required=True, auth_require_tls=a.mode != "tls")
    server = await loop.create_server(lambda: SMTP(handler, **kwargs), "127.0.0.1", 0,
                                      ssl=ctx if a.mode == "tls" else None)
    port = server.sockets[0].getsockname()[1]
    print(f"PORT {port}", flush=True)
    # Runs until the test closes our stdin (or dies).
    await loop.run_in_executor(None, sys.stdin.read)
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
