#!/usr/bin/env python3
"""Mail files for the Windows repair with the real gpg, and the check of a repaired one on Linux.

  repair_mails.py make DIR HOME OLD GONE
      writes into DIR the mail files Inbox (sections encrypted to OLD), Few (two of them, for a
      run whose gpg calls must stay few) and Lost (one section for OLD, one for GONE), with the
      Linux gpg in the GnuPG home HOME, and
      DIR/expected.json: per file, the plaintext and embedded name of each section
  repair_mails.py check ORIGINAL REPAIRED HOME EXPECTED [KEPT...]
      checks that every section of REPAIRED but those numbered KEPT (from 1) is new, has the line
      ends it had and decrypts in HOME to its expected plaintext and name, that the KEPT ones are
      as they were, and that nothing else changed: each byte outside the sections, or in a mail
      of encoded parts, each header, each part that is not text and each text around the armours
"""
import email
import email.policy
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import mime_mails  # noqa: E402  (the mails of the native end-to-end tests)

SECTION = re.compile(rb"-----BEGIN PGP MESSAGE-----.*?-----END PGP MESSAGE-----", re.S)
FROM = "From - Mon Jan  1 00:00:00 2024"


def gpg(home, args, data):
    r = subprocess.run(["gpg", "--homedir", home, "--batch", "--no-tty"] + args, input=data,
                       capture_output=True)
    return r


def encrypt(home, fpr, text, name=None):
    args = ["--armor", "--trust-model", "always", "-r", fpr]
    if name:
        args += ["--set-filename", name]
    r = gpg(home, args + ["--encrypt"], text.encode())
    if r.returncode != 0:
        sys.exit("gpg --encrypt for %s: %s" % (fpr, r.stderr.decode(errors="replace")))
    return r.stdout.decode("ascii")


def make(out, home, old, gone):
    expected = {}

    def section(file, fpr, text, name=None, eol="\r\n"):
        # The run encrypts its own file dec.tmp when a section names none.
        expected.setdefault(file, []).append({"text": text, "name": name or "dec.tmp"})
        return encrypt(home, fpr, text, name).replace("\n", eol)

    # A section on the first line and one right after it; mails with CR LF line ends: text around
    # sections, two side by side, an embedded file name and text that is not ASCII, a mail without
    # a section; one quoted-printable and one base64 text part as a mail program writes them;
    # last a section on the last line, without a line end.
    inbox = (section("Inbox", old, "a") + "\r\n" + section("Inbox", old, "b") + "\r\nmid\r\n" +
             FROM + "\r\nFrom: anne@example.org\r\nSubject: inline\r\n\r\nbefore\r\n" +
             section("Inbox", old, "first secret\n") + "\r\nbetween\r\n" +
             section("Inbox", old, "Grüße aus Köln\r\n", "brief.txt") +
             section("Inbox", old, "side by side\n") + "\r\nafter\r\n" +
             FROM + "\r\nSubject: plain\r\n\r\nno secret here\r\n").encode()
    for k, subject in enumerate(["quoted-printable", "base64"]):
        m, policy = mime_mails.table(section("Inbox", old, "encoded %d\n" % k, eol="\n"))[k]
        assert m["Subject"] == subject
        inbox += mime_mails.SEPARATOR + b"\n" + m.as_bytes(policy=policy) + b"\n"
    inbox += (FROM + "\r\nSubject: last\r\n\r\n" + section("Inbox", old, "last one\n")).encode()
    # Two mails with a section, one with an embedded name and text that is not ASCII, and a
    # plain mail between them.
    few = (FROM + "\r\nSubject: named\r\n\r\n" + section("Few", old, "Grüße\r\n", "brief.txt") +
           "\r\n" + FROM + "\r\nSubject: plain\r\n\r\nno secret here\r\n" +
           FROM + "\r\nSubject: unnamed\r\n\r\n" + section("Few", old, "no name\n") +
           "\r\n").encode()
    # A section for a key whose secret part nobody has, after one that opens.
    lost = (FROM + "\r\nSubject: open\r\n\r\n" + section("Lost", old, "opens\n") + "\r\n" +
            FROM + "\r\nSubject: lost\r\n\r\n" + section("Lost", gone, "nobody reads this\n") +
            "\r\n").encode()
    for name, data in [("Inbox", inbox), ("Few", few), ("Lost", lost)]:
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    with open(os.path.join(out, "expected.json"), "w") as f:
        json.dump(expected, f)


def mail_parts(chunk):
    """A mail of encoded parts: each part's headers and its text with the armours cut out (or its
    bytes), and the armours of its text parts."""
    parts, armours = [], []
    for part in email.message_from_bytes(chunk, policy=email.policy.default).walk():
        body = None
        if part.get_content_maintype() == "text":
            text = part.get_content()
            armours += mime_mails.ARMOUR.findall(text)
            body = mime_mails.ARMOUR.sub("#ARMOUR", text)
        elif not part.is_multipart():
            body = part.get_payload(decode=True).hex()
        parts.append([list(map(str, part.items())), body])
    return parts, armours


def pieces(data):
    """What the run must keep, and the sections in file order. Per mail: its bytes outside the
    sections, or for a mail of encoded parts, what mail_parts keeps (the run re-encodes them)."""
    kept, sections = [], []
    for chunk in re.split(rb"(^From - [^\r\n]*\r?\n)", data, flags=re.M):
        if re.search(rb"^Content-Transfer-Encoding: (quoted-printable|base64)", chunk, re.M):
            rest, armours = mail_parts(chunk)
        else:
            rest, armours = SECTION.split(chunk), [s.decode("ascii") for s in SECTION.findall(chunk)]
        kept.append(rest)
        sections += armours
    return kept, sections


def decrypted(home, armour):
    r = gpg(home, ["--status-fd", "2", "--decrypt"], armour.encode())
    if r.returncode != 0:
        return None, r.stderr.decode(errors="replace")
    names = re.findall(rb"^\[GNUPG:\] PLAINTEXT \S+ \S+ ?(.*)$", r.stderr, re.M)
    name = names[0].decode() if names else ""
    return r.stdout.decode(), re.sub(r"%([0-9A-Fa-f]{2})", lambda m: chr(int(m[1], 16)), name)


def check(original, repaired, home, expected, kept):
    old, new = open(original, "rb").read(), open(repaired, "rb").read()
    (rest_old, sections_old), (rest_new, sections_new) = pieces(old), pieces(new)
    faults = []
    if rest_new != rest_old:
        faults.append("what lies outside the sections changed")
    if len(sections_new) != len(expected):
        faults.append("%d sections, not %d" % (len(sections_new), len(expected)))
    for k, (before, after, want) in enumerate(zip(sections_old, sections_new, expected), 1):
        if k in kept:
            if after != before:
                faults.append("section %d was not kept as it was" % k)
            continue
        if after == before:
            faults.append("section %d was not re-encrypted" % k)
            continue
        if set(re.findall(r"\r?\n", after)) != set(re.findall(r"\r?\n", before)):
            faults.append("the lines of section %d end otherwise than they did" % k)
        text, name = decrypted(home, after)
        if text is None:
            faults.append("section %d does not open with the new key: %s" % (k, name))
        elif (text, name) != (want["text"], want["name"]):
            faults.append("section %d holds %r named %r, not %r named %r" %
                          (k, text, name, want["text"], want["name"]))
    for fault in faults:
        print("%s: %s" % (os.path.basename(repaired), fault), file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(*sys.argv[2:6])
    else:
        with open(sys.argv[5]) as f:
            want = json.load(f)[os.path.basename(sys.argv[2])]
        sys.exit(check(sys.argv[2], sys.argv[3], sys.argv[4], want, {int(k) for k in sys.argv[6:]}))
