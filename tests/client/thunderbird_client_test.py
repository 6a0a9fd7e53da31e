#!/usr/bin/env python3
"""Client test: a mail file as Thunderbird writes it, repaired by cryptmend-cli, then read by
Thunderbird itself and by Python's mailbox module.

  thunderbird_client_test.py --cli build/bin/cryptmend-cli [--keep] [--budget SECONDS]

Checks, each reported on its own:
  - Thunderbird (headless, one start) sees the same messages in the repaired Inbox as the
    original holds: count, subjects, Message-IDs, flags and tags, also after the index is
    rebuilt; every repaired section (inline, PGP/MIME, armoured attachment) decrypts with
    the new secret key alone, in Thunderbird's own OpenPGP code, to the original plaintext;
    no file the repair left beside the mail file is listed as a folder.
  - mailbox + email: the same messages, headers, bodies and attachment bytes outside the
    sections, and every byte of the file outside the sections unchanged.
Exit status 0 all passed, 1 a check failed, 77 no Thunderbird installed (ctest: skipped).
"""

import argparse
import base64
import json
import email
import email.header
import mailbox
import os
import quopri
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from marionette import Thunderbird  # noqa: E402

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
OLD_UID = "Old Key <old@example.org>"
NEW_UID = "New Key <new@example.org>"

# Message flags as X-Mozilla-Status carries them (nsMsgMessageFlags).
READ, REPLIED, MARKED, HAS_RE, FORWARDED = 0x1, 0x2, 0x4, 0x10, 0x1000
ATTACHMENT = 0x10000000  # Thunderbird sets it itself from the message's structure
# What the test compares: the flags a user sets, and the upper half that X-Mozilla-Status2 carries.
FLAG_MASK = READ | REPLIED | MARKED | HAS_RE | FORWARDED | (0xFFFF0000 & ~ATTACHMENT)
MDN_SENT = 0x00800000

INLINE_PLAIN = "Dear Bob,\n\nthe door code is 4711 – Grüße aus Köln.\n\nAnn\n"
MIME_INNER_TEXT = "PGP/MIME body: the meeting moves to Thursday.\nÄrger ist nicht vorgesehen.\n"
MIME_INNER = ("Content-Type: text/plain; charset=UTF-8\r\n"
              "Content-Transfer-Encoding: 8bit\r\n\r\n" + MIME_INNER_TEXT.replace("\n", "\r\n"))
ATTACH_PLAIN = bytes(range(256)) * 3 + b"\r\nend of report\n"
QP_PLAIN = "Lieber Bob,\n\nder Schlüssel liegt beim Pförtner.\n"
SCRIPT = b"#!/bin/sh\n# nightly backup\ntar czf /tmp/home.tgz \"$HOME\"\necho done\n"

failures = []


def check(ok, what, tag=None):
    if not ok:
        failures.append((tag, what))
    return ok


def read(path):
    with open(path, "rb") as f:
        return f.read()


def run(cmd, env, **kw):
    return subprocess.run(cmd, env=env, check=True, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, **kw)


# --- keys and armour -------------------------------------------------------------------------

def make_key(env, uid):
    gpg = ["gpg", "--batch", "--quiet", "--passphrase", ""]
    run(gpg + ["--quick-gen-key", uid, "ed25519", "cert,sign", "never"], env)
    out = run(["gpg", "--with-colons", "--list-keys", uid], env).stdout.decode()
    fpr = next(line.split(":")[9] for line in out.splitlines() if line.startswith("fpr:"))
    run(gpg + ["--quick-add-key", fpr, "cv25519", "encr", "never"], env)
    return fpr


def encrypt(env, fpr, data, name=None):
    cmd = ["gpg", "--batch", "--quiet", "--armor", "--trust-model", "always", "-e", "-r", fpr]
    if name:
        cmd += ["--set-filename", name]
    return run(cmd + ["-o", "-"], env, input=data).stdout.decode("ascii")


# --- the mail file ---------------------------------------------------------------------------

def mozilla_headers(status, status2, keys):
    # Thunderbird pads X-Mozilla-Keys to 80 characters so a tag change can be written in place.
    return (f"X-Mozilla-Status: {status:04x}\nX-Mozilla-Status2: {status2:08x}\n"
            f"X-Mozilla-Keys: {keys.ljust(80)}\n")


def make_messages(inline_armour, mime_armour, attach_armour, qp_armour):
    """The messages of the Inbox, each with what Thunderbird must show for it."""
    script64 = base64.encodebytes(SCRIPT).decode()
    msgs = []

    def add(subject, msgid, status, status2, keys, date, body_headers, body, decoded_subject=None,
            extra_flags=0):
        text = ("From - " + time.strftime("%a %b %d %H:%M:%S %Y", time.strptime(date, "%Y-%m-%d %H:%M")) + "\n"
                + mozilla_headers(status, status2, keys)
                + f"Message-ID: <{msgid}>\n"
                + "Date: " + time.strftime("%a, %d %b %Y %H:%M:00 +0100", time.strptime(date, "%Y-%m-%d %H:%M")) + "\n"
                + "MIME-Version: 1.0\nUser-Agent: Mozilla Thunderbird\n"
                + "From: Ann Example <ann@example.org>\nTo: Bob Example <bob@example.org>\n"
                + f"Subject: {subject}\n" + body_headers + "\n" + body + "\n")
        msgs.append(dict(text=text, subject=decoded_subject or subject, msgid=msgid,
                         flags=status | (status2 & 0xFFFF0000) | extra_flags, keys=keys))

    add("Lunch on Friday?", "plain-1@example.org", READ, 0, "$label1", "2024-03-04 09:00",
        "Content-Type: text/plain; charset=UTF-8; format=flowed\nContent-Transfer-Encoding: 8bit\n",
        "Hi Bob,\n\nnoon at the usual place? Grüße, Ann\n>From the kitchen: soup of the day.\n")
    add("The door code", "inline-2@example.org", READ | REPLIED | MARKED, 0, "$label1 work",
        "2024-03-05 10:15",
        "Content-Type: text/plain; charset=UTF-8\nContent-Transfer-Encoding: 7bit\n",
        "Hello,\n\n" + inline_armour + "\n-- \nAnn\n")
    boundary = "------------enc5wQ8zJxq1V2yT0rLkGmHa"
    add("=?UTF-8?Q?Besprechung_am_Donnerstag_=E2=80=93_verschl=C3=BCsselt?=", "pgpmime-3@example.org",
        0, MDN_SENT, "$label2 project-x", "2024-03-06 14:30",
        f'Content-Type: multipart/encrypted;\n protocol="application/pgp-encrypted";\n boundary="{boundary}"\n',
        "This is an OpenPGP/MIME encrypted message (RFC 4880 and 3156)\n"
        f"--{boundary}\nContent-Type: application/pgp-encrypted\nContent-Description: PGP/MIME version identification\n\nVersion: 1\n\n"
        f'--{boundary}\nContent-Type: application/octet-stream; name="encrypted.asc"\n'
        'Content-Description: OpenPGP encrypted message\nContent-Disposition: inline; filename="encrypted.asc"\n\n'
        + mime_armour + f"\n--{boundary}--\n",
        decoded_subject="Besprechung am Donnerstag – verschlüsselt")
    boundary = "------------mix9Hd2Lw0QpT4sNcV7yBeRz"
    add("Quarterly report (encrypted attachment)", "attach-4@example.org", READ | FORWARDED, 0, "",
        "2024-03-07 08:05",
        f'Content-Type: multipart/mixed; boundary="{boundary}"\n',
        f"This is a multi-part message in MIME format.\n--{boundary}\n"
        "Content-Type: text/plain; charset=UTF-8; format=flowed\nContent-Transfer-Encoding: 7bit\n\n"
        "The report is attached, encrypted to your key.\n\n"
        f'--{boundary}\nContent-Type: application/pgp-encrypted; name="report.bin.asc"\n'
        'Content-Disposition: attachment; filename="report.bin.asc"\nContent-Transfer-Encoding: 7bit\n\n'
        + attach_armour + f"\n--{boundary}--\n")
    boundary = "------------sh3Kx8Vb1NmQ6wEr2TyUiOpL"
    add("Re: The door code", "plain-5@example.org", READ, 0, "$label3", "2024-03-08 19:45",
        f'Content-Type: multipart/mixed; boundary="{boundary}"\n',
        f"This is a multi-part message in MIME format.\n--{boundary}\n"
        "Content-Type: text/plain; charset=UTF-8; format=flowed\nContent-Transfer-Encoding: 7bit\n\n"
        "Thanks, the script for the backups is attached.\n\nOn 05.03.24 10:15, Ann wrote:\n"
        "> -----BEGIN PGP MESSAGE-----\n> (quoted, not a section)\n> -----END PGP MESSAGE-----\n\n"
        f'--{boundary}\nContent-Type: application/x-shellscript; name="backup.sh"\n'
        'Content-Disposition: attachment; filename="backup.sh"\nContent-Transfer-Encoding: base64\n\n'
        + script64 + f"\n--{boundary}--\n",
        decoded_subject="The door code", extra_flags=HAS_RE)  # Thunderbird keeps "Re: " as a flag
    # Text with umlauts, sent quoted-printable as mail programs do: the armour's "=" become "=3D",
    # and the long line gets a soft break.
    qp = quopri.encodestring(("Hallo Bob, viele Grüße aus Köln und eine Zeile, die länger ist als "
                              "sechsundsiebzig Zeichen:\n\n" + qp_armour + "\nÄnne\n").encode())
    add("Greetings, quoted-printable", "qp-6@example.org", READ, 0, "", "2024-03-09 07:30",
        "Content-Type: text/plain; charset=UTF-8\nContent-Transfer-Encoding: quoted-printable\n",
        qp.decode("ascii"))
    return msgs


# --- the second reader: Python's mailbox and email ------------------------------------------

SECTION = re.compile(rb"^-----BEGIN PGP MESSAGE-----.*?^-----END PGP MESSAGE-----", re.M | re.S)


def mask(data):
    # The re-encrypted armour differs, of course; everything around it is compared. The mask
    # stops before the END line's line end, so that line end is compared too.
    return SECTION.sub(b"<section>", data)


LINE_ENDS = "line ends only: each line's own line end was not kept"


def lf(x):
    if isinstance(x, bytes):
        return x.replace(b"\r\n", b"\n")
    if isinstance(x, str):
        return x.replace("\r\n", "\n")
    if isinstance(x, (list, tuple)):
        return [lf(v) for v in x]
    return x


def mailbox_checks(original, repaired):
    orig_bytes, rep_bytes = read(original), read(repaired)
    unequal = []

    def same(a, b, what):
        if a != b:
            unequal.append((what, lf(a) == lf(b)))

    check(len(SECTION.findall(orig_bytes)) == len(SECTION.findall(rep_bytes)) == 4,
          "mailbox: 4 sections in the original and in the repaired file")

    a, b = mailbox.mbox(original, create=False), mailbox.mbox(repaired, create=False)
    try:
        ka, kb = a.keys(), b.keys()
        check(len(ka) == len(kb) == 6, f"mailbox: 6 messages in both files ({len(ka)}, {len(kb)})")
        for x, y in zip(ka, kb):
            ma, mb = a.get_message(x), b.get_message(y)
            msgid = ma.get("Message-ID")
            same(ma.get_from(), mb.get_from(), f"mailbox: From_ line of {msgid}")
            pa, pb = list(ma.walk()), list(mb.walk())
            if not check(len(pa) == len(pb), f"mailbox: MIME parts of {msgid}"):
                continue
            for j, (p, q) in enumerate(zip(pa, pb)):
                where = f"{msgid} part {j} ({p.get_content_type()})"
                same(p.items(), q.items(), f"mailbox: headers of {where}")
                same([p.preamble, p.epilogue], [q.preamble, q.epilogue],
                     f"mailbox: preamble and epilogue of {where}")
                if not p.is_multipart():
                    same(mask(p.get_payload(decode=True)), mask(q.get_payload(decode=True)),
                         f"mailbox: body bytes of {where} outside the sections")
            same(mask(a.get_bytes(x)), mask(b.get_bytes(y)),
                 f"mailbox: raw bytes of {msgid} outside the sections")
    finally:
        a.close()
        b.close()
    same(mask(orig_bytes), mask(rep_bytes), "file: every byte outside the sections unchanged")
    # Our fixture's BEGIN lines end with LF, so the new armour's lines must too.
    new_sections = SECTION.findall(rep_bytes)
    same(new_sections, lf(new_sections), "file: the new sections' lines end with LF like the old BEGIN lines")

    # A copy that differs from the original only in its line ends is one finding, not one per
    # part; any other difference is reported check by check.
    if unequal and lf(mask(orig_bytes)) == lf(mask(rep_bytes)):
        check(False, f"mailbox and file: {len(unequal)} comparisons differ, in line ends only "
              "(CR LF where the original has LF): " + "; ".join(w for w, _ in unequal[:3]) + " ...",
              LINE_ENDS)
    for what, eol in ([] if unequal and lf(mask(orig_bytes)) == lf(mask(rep_bytes)) else unequal):
        check(False, what, LINE_ENDS if eol else None)


# --- Thunderbird -----------------------------------------------------------------------------

def local_folders_prefs(mail_dir):
    return {
        "mail.accountmanager.accounts": "account1",
        "mail.accountmanager.localfoldersserver": "server1",
        "mail.account.account1.server": "server1",
        "mail.server.server1.type": "none",
        "mail.server.server1.hostname": "Local Folders",
        "mail.server.server1.name": "Local Folders",
        "mail.server.server1.userName": "nobody",
        "mail.server.server1.directory": mail_dir,
        # No first-run pages, default-client question or network chatter.
        "mail.shell.checkDefaultClient": False,
        "mailnews.start_page.enabled": False,
        "mail.provider.suppress_dialog_on_startup": True,
        "datareporting.policy.dataSubmissionEnabled": False,
        "app.update.disabledForTesting": True,
    }


def load_probe(name):
    """The probe's script with the shared steps in front of it."""
    texts = []
    for part in ("probe_common.js", name):
        with open(os.path.join(HERE, part), encoding="utf-8") as f:
            texts.append(f.read())
    return "\n".join(texts)


def as_bytes(s):
    # RNP hands plaintext over as a byte string (one character per byte).
    return s.encode("latin-1") if all(ord(c) < 256 for c in s) else s.encode("utf-8")


def thunderbird_checks(report, msgs, leftovers, new_fpr):
    TB = "thunderbird"
    check(report["secretKeys"] == [new_fpr],
          f"{TB}: its key ring holds the new secret key only ({report['secretKeys']})")

    listed = set(report["folders"])
    check("Inbox" in listed, f"{TB}: Inbox listed ({sorted(listed)})")
    for name in leftovers:
        check(name not in listed, f"{TB}: lists the repair's file {name!r} as a folder",
              "folder names")

    want = [(m["subject"], m["msgid"], m["flags"] & FLAG_MASK, m["keys"]) for m in msgs]
    for phase in ("first", "rebuilt"):
        got = [(h["subject"], h["messageId"], h["flags"] & FLAG_MASK, h["keywords"].strip())
               for h in report[phase]]
        check(got == want, f"{TB}: messages of the {phase} index\n  want {want}\n  got  {got}")

    by_id = {m["messageId"]: m for m in report["messages"]}
    plain1 = by_id.get("plain-1@example.org", {})
    texts = [p["body"] for p in plain1.get("parts", []) if p["contentType"] == "text/plain"]
    check(not plain1.get("inline") and len(texts) == 1 and "Grüße, Ann" in texts[0],
          f"{TB}: plain message read as such ({plain1})")

    inline = by_id.get("inline-2@example.org", {}).get("inline", [])
    check(len(inline) == 1 and inline[0]["exitCode"] == 0
          and as_bytes(inline[0]["plain"]) == INLINE_PLAIN.encode(),
          f"{TB}: inline section decrypts to the original plaintext ({inline})")

    mime = by_id.get("pgpmime-3@example.org", {})
    bodies = [p["body"] for p in mime.get("parts", []) if p["body"] and "text/plain" in p["contentType"]]
    check(any(b.replace("\r\n", "\n").strip() == MIME_INNER_TEXT.strip() for b in bodies),
          f"{TB}: PGP/MIME message decrypts to the original body ({mime.get('parts')})")

    att = [a for a in by_id.get("attach-4@example.org", {}).get("attachments", [])
           if a["name"] == "report.bin.asc"]
    ok = len(att) == 1 and att[0].get("ok") and os.path.exists(att[0]["outFile"])
    if ok:
        with open(att[0]["outFile"], "rb") as f:
            ok = f.read() == ATTACH_PLAIN
    check(ok, f"{TB}: armoured attachment decrypts to the original bytes ({att})")

    qp = by_id.get("qp-6@example.org", {}).get("inline", [])
    check(len(qp) == 1 and qp[0]["exitCode"] == 0 and as_bytes(qp[0]["plain"]) == QP_PLAIN.encode(),
          f"{TB}: section in a quoted-printable part decrypts to the original plaintext ({qp})")

    reply = by_id.get("plain-5@example.org", {})
    names = [a["name"] for a in reply.get("attachments", [])]
    script = [as_bytes(a.get("bytes", "")) for a in reply.get("attachments", [])]
    check(names == ["backup.sh"] and script == [SCRIPT] and not reply.get("inline"),
          f"{TB}: reply with a quoted armour and a script attachment ({reply})")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", required=True)
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    ap.add_argument("--budget", type=float, default=150,
                    help="seconds for the whole test; a hung Thunderbird fails it")
    opts = ap.parse_args()

    if not shutil.which("thunderbird"):
        print("SKIPPED: no thunderbird on PATH (./run test installs it)")
        return SKIP

    def out_of_time(*_):
        raise TimeoutError(f"test took longer than {opts.budget:.0f} s")
    signal.signal(signal.SIGALRM, out_of_time)
    signal.setitimer(signal.ITIMER_REAL, opts.budget)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped by SIGTERM"))

    t0 = time.monotonic()
    # Short path: gpg-agent's socket lives in GNUPGHOME when there is no /run/user/<uid>.
    work = tempfile.mkdtemp(prefix="cm-tb-", dir="/tmp")
    env = dict(os.environ, GNUPGHOME=os.path.join(work, "g"), LC_ALL="C.UTF-8")
    env.pop("GPG_TTY", None)
    os.mkdir(env["GNUPGHOME"], 0o700)
    tb_log_path = os.path.join(work, "thunderbird.log")
    try:
        old_fpr, new_fpr = make_key(env, OLD_UID), make_key(env, NEW_UID)
        inline = encrypt(env, old_fpr, INLINE_PLAIN.encode())
        pgpmime = encrypt(env, old_fpr, MIME_INNER.encode())
        attach = encrypt(env, old_fpr, ATTACH_PLAIN, "report.bin")
        qp = encrypt(env, old_fpr, QP_PLAIN.encode())
        msgs = make_messages(inline, pgpmime, attach, qp)
        mail_dir = os.path.join(work, "Local Folders")
        os.mkdir(mail_dir)
        inbox = os.path.join(mail_dir, "Inbox")
        original = os.path.join(work, "Inbox.original")
        with open(original, "wb") as f:
            f.write("".join(m["text"] for m in msgs).encode("utf-8"))
        shutil.copyfile(original, inbox)

        scan = subprocess.run([opts.cli, "scan", inbox], capture_output=True, text=True, env=env)
        check(scan.stdout.split()[-1:] == ["4"] and "mails: 6" in scan.stdout,
              f"cryptmend-cli scan: 6 mails, 4 sections ({scan.stdout!r})")
        rep = subprocess.run([opts.cli, "repair", inbox, "-u", "new@example.org"],
                             capture_output=True, text=True, env=env, timeout=60)
        if not check(rep.returncode == 0, f"cryptmend-cli repair exited {rep.returncode}: {rep.stderr}"):
            return report_and_exit(work, tb_log_path, opts.keep)
        t_repair = time.monotonic()

        # Every name of ours beside the mail file: whatever the repair calls its backup and
        # working files, Thunderbird must not show them.
        leftovers = sorted(set(os.listdir(mail_dir)) - {"Inbox"})
        backups = [n for n in leftovers if read(os.path.join(mail_dir, n)) == read(original)]
        check(backups, f"a backup equal to the original beside the mail file ({leftovers})")

        mailbox_checks(original, inbox)

        # Only the new secret key goes to Thunderbird.
        secret = run(["gpg", "--batch", "--armor", "--export-secret-keys", new_fpr], env).stdout.decode()
        profile = os.path.join(work, "profile")
        decrypted = os.path.join(work, "decrypted")
        os.mkdir(profile)
        os.mkdir(decrypted)
        probe = load_probe("inbox_probe.js")
        # A private temporary folder: rebuilding an index backs the old one up there under the
        # folder's name (MozillaMailnews/Inbox.msf), and a later parse takes tags from it, so a
        # shared one would carry tags from run to run.
        # Its own home too: Thunderbird writes crash and ping folders there even with --profile.
        tb_env = dict(env, TMPDIR=os.path.join(work, "tmp"), HOME=os.path.join(work, "home"))
        for var in ("XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"):
            tb_env.pop(var, None)
        os.mkdir(tb_env["TMPDIR"])
        os.mkdir(tb_env["HOME"])
        with open(tb_log_path, "wb") as log:
            with Thunderbird(profile, local_folders_prefs(mail_dir), timeout=60, log=log,
                             env=tb_env) as tb:
                t_up = time.monotonic()
                report = tb.run(probe, [secret, decrypted], timeout=60)
        t_tb = time.monotonic()
        with open(os.path.join(work, "report.json"), "w", encoding="utf-8") as f:
            json.dump(report, f, indent=1, ensure_ascii=False)
        thunderbird_checks(report, msgs, leftovers, new_fpr)
        print(f"times: keys+fixture+repair {t_repair - t0:.1f} s, Thunderbird start "
              f"{t_up - t_repair:.1f} s, checks in Thunderbird {t_tb - t_up:.1f} s, "
              f"total {time.monotonic() - t0:.1f} s")
        print(f"files the repair left beside the mail file: {leftovers}")
        print(f"folders Thunderbird lists: {sorted(report['folders'])}")
        return report_and_exit(work, tb_log_path, opts.keep)
    except BaseException as e:
        failures.append((None, f"{type(e).__name__}: {e}"))
        return report_and_exit(work, tb_log_path, opts.keep)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        subprocess.run(["gpgconf", "--kill", "all"], env=env, capture_output=True)
        if not opts.keep:
            shutil.rmtree(work, ignore_errors=True)


def report_and_exit(work, tb_log_path, keep):
    if not failures:
        print("all client checks passed")
        return 0
    for tag, what in failures:
        print(f"FAILED{' [' + tag + ']' if tag else ''}: {what}")
    if os.path.exists(tb_log_path):
        with open(tb_log_path, errors="replace") as f:
            tail = [l for l in f.read().splitlines() if "Gtk-CRITICAL" not in l and "glib warning" not in l]
        print("--- end of Thunderbird's log ---\n" + "\n".join(tail[-15:]))
    if keep:
        print(f"work folder kept: {work}")
    return 1


if __name__ == "__main__":
    sys.exit(main())
