#!/usr/bin/env python3
"""Mails as mail programs send them, made with Python's own email package, for the tests of
armours inside encoded mail parts.

  mime_mails.py make OUT ARMOUR   writes an mbox of the table of mails, each holding ARMOUR
  mime_mails.py read FILE         prints, per mail, its subject, the SHA-256 of its bytes, its
                                  decoded text parts with each armour cut out, and the armours
"""
import email
import email.policy
import hashlib
import json
import re
import sys
from email.message import EmailMessage

LF = email.policy.default.clone(linesep="\n")
CRLF = email.policy.default.clone(linesep="\r\n")
ARMOUR = re.compile(r"-----BEGIN PGP MESSAGE-----.*?-----END PGP MESSAGE-----\r?\n?", re.S)
SEPARATOR = b"From - Mon Jan  1 00:00:00 2024"


def text(armour):
    # A German greeting makes a mail program pick quoted-printable; the long line gets soft breaks.
    return ("Hallo Jürgen,\n\nhier die Nachricht für Dich, wie besprochen, mit einer Zeile, die "
            "länger ist als sechsundsiebzig Zeichen, damit sie umbrochen wird:\n\n" + armour +
            "\nViele Grüße\nÄnne\n")


def mail(subject, **headers):
    m = EmailMessage()
    m["From"] = headers.get("sender", "anne@example.org")
    m["Subject"] = subject
    return m


def table(armour):
    mails = []
    m = mail("quoted-printable")
    m.set_content(text(armour), cte="quoted-printable")
    mails.append((m, LF))

    m = mail("base64")
    m.set_content(text(armour), cte="base64")
    mails.append((m, LF))

    m = mail("alternative")
    m.set_content(text(armour), cte="quoted-printable")
    m.add_alternative("<p>Hallo Jürgen, siehe Text.</p>", subtype="html")
    mails.append((m, LF))

    inner = mail("forwarded inside", sender="jens@example.org")
    inner.set_content(text(armour), cte="base64")
    m = mail("forwarded")
    m.set_content("Weitergeleitet, mit Grüßen:\n", cte="quoted-printable")
    m.add_attachment(inner)
    mails.append((m, LF))

    m = mail("crlf quoted-printable")
    m.set_content(text(armour), cte="quoted-printable")
    mails.append((m, CRLF))

    # PGP/MIME: the armour is the raw body of its part.
    mails.append((b"From: anne@example.org\nSubject: pgp/mime\nMIME-Version: 1.0\n"
                  b"Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\";"
                  b" boundary=\"pgpmime\"\n\n--pgpmime\nContent-Type: application/pgp-encrypted\n\n"
                  b"Version: 1\n\n--pgpmime\nContent-Type: application/octet-stream\n\n" +
                  armour.encode() + b"\n--pgpmime--\n", None))

    m = mail("attachment")
    m.set_content("Der Bericht, wie gewünscht.\n", cte="quoted-printable")
    m.add_attachment(bytes(range(256)) * 40, maintype="application", subtype="pdf",
                     filename="bericht.pdf")
    mails.append((m, LF))

    # The header names a boundary that the body never uses: nothing in it is guessed at.
    m = mail("broken boundary")
    m.set_content(text(armour), cte="quoted-printable")
    m.add_alternative("<p>kaputt</p>", subtype="html")
    raw = m.as_bytes(policy=LF)
    boundary = re.search(rb'boundary="([^"]+)"', raw).group(1)
    raw = raw.replace(b'boundary="' + boundary + b'"', b'boundary="not-the-one"')
    mails.append((raw, None))
    return mails


def make(out, armour_file):
    armour = open(armour_file, encoding="ascii").read()
    with open(out, "wb") as f:
        for m, policy in table(armour):
            raw = m if policy is None else m.as_bytes(policy=policy)
            eol = b"\r\n" if policy is CRLF else b"\n"
            f.write(SEPARATOR + eol + raw + eol)


def read(path):
    data = open(path, "rb").read()
    chunks = re.split(rb"^From - [^\r\n]*\r?\n", data, flags=re.M)[1:]
    out = []
    for chunk in chunks:
        m = email.message_from_bytes(chunk, policy=email.policy.default)
        texts, armours = [], []
        for part in m.walk():
            if part.get_content_maintype() == "text":
                t = part.get_content()
                armours += ARMOUR.findall(t)
                texts.append(ARMOUR.sub("#ARMOUR", t))
        out.append({"subject": m["Subject"], "sha256": hashlib.sha256(chunk).hexdigest(),
                    "texts": texts, "armours": armours})
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2], sys.argv[3])
    else:
        read(sys.argv[2])
