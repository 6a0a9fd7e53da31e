#!/usr/bin/env python3
"""Client test: mail on an IMAP server (the test dovecot), repaired there by cryptmend-cli, then
read by Thunderbird itself through an IMAP account of its profile.

  thunderbird_imap_test.py --cli build/bin/cryptmend-cli [--keep] [--budget SECONDS]

Checks, each reported on its own:
  - cryptmend-cli repairs INBOX and the nested folder Archive/2024 (exit 0), and keeps each
    original it replaced in its backup mbox.
  - Thunderbird (headless, one start; the test CA and the password given the way a user gives
    them) finds both folders, downloads them for offline use and lists every message once, with
    the subjects seeded; the flagged one is still flagged, the tagged one still has the
    "Important" tag and no other message gained either; every repaired message (inline,
    PGP/MIME, inline in a quoted-printable part) decrypts with the new secret key alone, in
    Thunderbird's own OpenPGP code, to its original text.
Exit status 0 all passed, 1 a check failed, 77 no Thunderbird or no dovecot (ctest: skipped).
"""

import argparse
import json
import mailbox
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from email.message import EmailMessage
import email.policy

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from marionette import Thunderbird  # noqa: E402
import thunderbird_client_test as base  # noqa: E402
from thunderbird_client_test import check, failures  # noqa: E402

SUPPORT = os.path.join(os.path.dirname(HERE), "support")
IMAP_SERVER = os.path.join(SUPPORT, "imap_server.py")
IMAP_TOOL = os.path.join(SUPPORT, "imap_tool.py")
CRLF = email.policy.default.clone(linesep="\r\n")
MARKED = base.MARKED
IMPORTANT = "$label1"
# Folder names as the CLI and Thunderbird write them ("/" between levels); dovecot's maildir
# separates levels with ".".
FOLDERS = {"INBOX": "INBOX", "Archive/2024": "Archive.2024"}

INLINE_PLAIN = base.INLINE_PLAIN
MIME_INNER_TEXT = base.MIME_INNER_TEXT
QP_PLAIN = base.QP_PLAIN
ARCHIVE_PLAIN = "Minutes of 12 January: the budget stays as planned.\n"


def message(subject, msgid, date):
    m = EmailMessage()
    m["From"] = "Ann Example <ann@example.org>"
    m["To"] = "Bob Example <bob@example.org>"
    m["Subject"] = subject
    m["Date"] = date
    m["Message-ID"] = f"<{msgid}>"
    return m


def pgp_mime(subject, msgid, date, armour):
    # Built by hand as mail programs send it: the armour is the raw body of its part.
    head = message(subject, msgid, date).as_bytes(policy=CRLF).split(b"\r\n\r\n")[0]
    body = ("MIME-Version: 1.0\r\nContent-Type: multipart/encrypted;\r\n"
            ' protocol="application/pgp-encrypted"; boundary="pgpmime"\r\n\r\n'
            "This is an OpenPGP/MIME encrypted message (RFC 4880 and 3156)\r\n"
            "--pgpmime\r\nContent-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n\r\n"
            '--pgpmime\r\nContent-Type: application/octet-stream; name="encrypted.asc"\r\n'
            'Content-Disposition: inline; filename="encrypted.asc"\r\n\r\n'
            + armour.replace("\n", "\r\n") + "\r\n--pgpmime--\r\n")
    return head + b"\r\n" + body.encode("ascii")


def make_messages(armours):
    """The seeded messages of each folder: bytes, IMAP flags and what Thunderbird must show."""
    seeded = {name: [] for name in FOLDERS}

    def add(folder, raw, subject, msgid, flags, plain=None, kind=None):
        seeded[folder].append(dict(raw=raw, subject=subject, msgid=msgid, flags=flags,
                                   plain=plain, kind=kind))

    m = message("The door code", "inline-1@example.org", "Tue, 05 Mar 2024 10:15:00 +0100")
    m.set_content("Hello,\n\n" + armours["inline"] + "\n-- \nAnn\n", cte="7bit")
    add("INBOX", m.as_bytes(policy=CRLF), "The door code", "inline-1@example.org",
        "\\Seen \\Flagged", INLINE_PLAIN, "inline")

    subject = "Besprechung am Donnerstag – verschlüsselt"
    add("INBOX", pgp_mime(subject, "pgpmime-2@example.org", "Wed, 06 Mar 2024 14:30:00 +0100",
                          armours["mime"]),
        subject, "pgpmime-2@example.org", IMPORTANT, MIME_INNER_TEXT, "mime")

    # Umlauts make Python's email package (like a mail program) pick quoted-printable: the
    # armour's "=" become "=3D", and the long line gets soft breaks.
    m = message("Grüße, quoted-printable", "qp-3@example.org", "Sat, 09 Mar 2024 07:30:00 +0100")
    m.set_content("Hallo Bob, viele Grüße aus Köln und eine Zeile, die länger ist als "
                  "sechsundsiebzig Zeichen:\n\n" + armours["qp"] + "\nÄnne\n",
                  cte="quoted-printable")
    add("INBOX", m.as_bytes(policy=CRLF), "Grüße, quoted-printable", "qp-3@example.org",
        "\\Seen", QP_PLAIN, "inline")

    m = message("Lunch on Friday?", "plain-4@example.org", "Mon, 04 Mar 2024 09:00:00 +0100")
    m.set_content("Hi Bob,\n\nnoon at the usual place?\n\nAnn\n")
    add("INBOX", m.as_bytes(policy=CRLF), "Lunch on Friday?", "plain-4@example.org",
        "\\Seen \\Answered")

    m = message("Minutes, January", "archive-5@example.org", "Fri, 12 Jan 2024 16:00:00 +0100")
    m.set_content("The minutes:\n\n" + armours["archive"] + "\n", cte="7bit")
    add("Archive/2024", m.as_bytes(policy=CRLF), "Minutes, January", "archive-5@example.org",
        "\\Seen \\Flagged " + IMPORTANT, ARCHIVE_PLAIN, "inline")

    m = message("Holiday plan", "plain-6@example.org", "Mon, 15 Jan 2024 08:00:00 +0100")
    m.set_content("Two weeks in August.\n")
    add("Archive/2024", m.as_bytes(policy=CRLF), "Holiday plan", "plain-6@example.org", "\\Seen")
    return seeded


# --- the server --------------------------------------------------------------------------------

def start_server(folder):
    r = subprocess.run([sys.executable, IMAP_SERVER, "start", folder], capture_output=True,
                       text=True, timeout=30)
    if r.returncode != 0:
        raise RuntimeError(f"imap_server.py start failed ({r.returncode}): {r.stderr.strip()}")
    server_file = os.path.join(folder, "server.json")
    with open(server_file, "w") as f:
        f.write(r.stdout)
    return server_file, json.loads(r.stdout.splitlines()[0])


def imap_tool(server_file, *args):
    r = subprocess.run([sys.executable, IMAP_TOOL, "--server", server_file, *args],
                       capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        raise RuntimeError(f"imap_tool.py {args[0]} failed ({r.returncode}): {r.stderr.strip()}")
    return r.stdout


def seed(server_file, seeded, scratch):
    for name, msgs in seeded.items():
        for i, m in enumerate(msgs):
            path = os.path.join(scratch, f"seed-{i}.eml")
            with open(path, "wb") as f:
                f.write(m["raw"])
            imap_tool(server_file, "append", FOLDERS[name], path, "--flags", m["flags"])


def server_counts(server_file):
    return {name: len(json.loads(imap_tool(server_file, "dump", imap_name, "--no-body")))
            for name, imap_name in FOLDERS.items()}


def repair(cli, server, backups, env):
    """Runs the CLI on each folder, the password through a pipe; returns the results."""
    results = {}
    for name in FOLDERS:
        read_end, write_end = os.pipe()
        os.write(write_end, server["password"].encode() + b"\n")
        os.close(write_end)
        url = f"imaps://{server['user']}@127.0.0.1:{server['imaps_port']}/{name}"
        try:
            results[name] = subprocess.run(
                [cli, "repair", url, "-u", "new@example.org", "--password-fd", str(read_end),
                 "--ca-file", server["ca"], "--backup-dir", backups],
                pass_fds=(read_end,), capture_output=True, text=True, env=env, timeout=60)
        finally:
            os.close(read_end)
    return results


# --- Thunderbird -------------------------------------------------------------------------------

def profile_prefs(mail_dir, server, new_fpr):
    """Local Folders as in the other client test, plus an IMAP account wired as the account
    wizard wires one, made the default. It does nothing on its own at start-up: the probe first
    gives it the CA and the password, then asks for the folders."""
    prefs = base.local_folders_prefs(mail_dir)
    prefs.update({
        "mail.accountmanager.accounts": "account2,account1",
        "mail.accountmanager.defaultaccount": "account2",
        "mail.account.account2.server": "server2",
        "mail.account.account2.identities": "id1",
        "mail.identity.id1.fullName": "Bob Example",
        "mail.identity.id1.useremail": "new@example.org",
        "mail.identity.id1.valid": True,
        "mail.identity.id1.openpgp_key_id": new_fpr[-16:],
        "mail.server.server2.type": "imap",
        "mail.server.server2.hostname": "127.0.0.1",
        "mail.server.server2.port": server["imaps_port"],
        "mail.server.server2.socketType": 3,  # TLS from the first byte
        "mail.server.server2.authMethod": 3,  # a plain password, inside TLS
        "mail.server.server2.userName": server["user"],
        "mail.server.server2.name": f"{server['user']}@127.0.0.1",
        # The seeding creates folders without subscribing to them.
        "mail.server.server2.using_subscription": False,
        "mail.server.server2.offline_download": True,
        # The probe downloads the folders itself, when trust and password are in place; no
        # start-up check, timer or idle sync may reach the server before.
        "mail.server.server2.login_at_startup": False,
        "mail.server.server2.check_new_mail": False,
        "mail.server.server2.autosync_offline_stores": False,
        "mail.startup.enabledMailCheckOnce": True,
    })
    return prefs


def keywords_of(m):
    return set(m["keywords"].split())


def thunderbird_checks(report, seeded, new_fpr):
    TB = "thunderbird"
    check(report["secretKeys"] == [new_fpr],
          f"{TB}: its key ring holds the new secret key only ({report['secretKeys']})")
    check(report["important"] == "Important",
          f"{TB}: reads {IMPORTANT} as the tag Important ({report['important']!r})")
    for name, msgs in seeded.items():
        got = report["byFolder"].get(name, [])
        want_ids = sorted(m["msgid"] for m in msgs)
        got_ids = sorted(g["messageId"] for g in got)
        if not check(got_ids == want_ids,
                     f"{TB}: {name} lists each message once\n  want {want_ids}\n  got  {got_ids}"):
            continue
        by_id = {g["messageId"]: g for g in got}
        for m in msgs:
            g = by_id[m["msgid"]]
            what = f"{TB}: {name}, {m['msgid']}"
            check(g["subject"] == m["subject"], f"{what}: subject {g['subject']!r}")
            flagged = "\\Flagged" in m["flags"].split()
            check(bool(g["flags"] & MARKED) == flagged,
                  f"{what}: {'flagged' if flagged else 'not flagged'} (flags {g['flags']:#x})")
            tagged = IMPORTANT in m["flags"].split()
            check((IMPORTANT in keywords_of(g)) == tagged,
                  f"{what}: {'tagged' if tagged else 'not tagged'} Important "
                  f"(keywords {g['keywords']!r})")
            check_text(what, m, g)


def check_text(what, m, g):
    if m["kind"] == "inline":
        inline = g["inline"]
        check(len(inline) == 1 and inline[0]["exitCode"] == 0
              and base.as_bytes(inline[0]["plain"]) == m["plain"].encode(),
              f"{what}: its section decrypts with the new key to the original text ({inline})")
    elif m["kind"] == "mime":
        bodies = [p["body"].replace("\r\n", "\n").strip() for p in g["parts"]
                  if p["body"] and "text/plain" in p["contentType"]]
        check(m["plain"].strip() in bodies,
              f"{what}: PGP/MIME decrypts with the new key to the original body ({g['parts']})")
    else:
        check(not g["inline"], f"{what}: plain message read as such ({g['inline']})")


def backup_checks(backups, seeded):
    # Each original the repair replaced is kept: one mbox per folder below the backup folder.
    found = {}
    for dirpath, _, files in os.walk(backups):
        for f in files:
            if f.endswith(".mbox"):
                box = mailbox.mbox(os.path.join(dirpath, f), create=False)
                found[f] = sorted(box.get_message(k)["Message-ID"] for k in box.keys())
    want = sorted(f"<{m['msgid']}>" for msgs in seeded.values() for m in msgs if m["plain"])
    got = sorted(i for ids in found.values() for i in ids)
    check(got == want, f"backup: the originals of the repaired messages\n  want {want}\n"
          f"  got  {got} ({sorted(found)})")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", required=True)
    ap.add_argument("--keep", action="store_true", help="keep the work folders")
    ap.add_argument("--budget", type=float, default=150,
                    help="seconds for the whole test; a hung Thunderbird fails it")
    opts = ap.parse_args()

    for program in ("thunderbird", "dovecot"):
        if not shutil.which(program, path=os.environ.get("PATH", "") + ":/usr/sbin"):
            print(f"SKIPPED: no {program} (./run test installs it)")
            return base.SKIP

    def out_of_time(*_):
        raise TimeoutError(f"test took longer than {opts.budget:.0f} s")
    signal.signal(signal.SIGALRM, out_of_time)
    signal.setitimer(signal.ITIMER_REAL, opts.budget)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped by SIGTERM"))

    t0 = time.monotonic()
    # Short paths: gpg-agent's and dovecot's sockets live inside them. The server's folder is
    # its own, since dovecot's auth process (another user) must pass through it.
    work = tempfile.mkdtemp(prefix="cm-ti-", dir="/tmp")
    server_dir = tempfile.mkdtemp(prefix="cm-ts-", dir="/tmp")
    env = dict(os.environ, GNUPGHOME=os.path.join(work, "g"), LC_ALL="C.UTF-8")
    env.pop("GPG_TTY", None)
    os.mkdir(env["GNUPGHOME"], 0o700)
    tb_log_path = os.path.join(work, "thunderbird.log")
    try:
        old_fpr, new_fpr = base.make_key(env, base.OLD_UID), base.make_key(env, base.NEW_UID)
        armours = {
            "inline": base.encrypt(env, old_fpr, INLINE_PLAIN.encode()),
            "mime": base.encrypt(env, old_fpr, base.MIME_INNER.encode()),
            "qp": base.encrypt(env, old_fpr, QP_PLAIN.encode()),
            "archive": base.encrypt(env, old_fpr, ARCHIVE_PLAIN.encode()),
        }
        seeded = make_messages(armours)
        server_file, server = start_server(server_dir)
        seed(server_file, seeded, work)
        before = server_counts(server_file)
        check(before == {n: len(m) for n, m in seeded.items()},
              f"server: the seeded messages before the repair ({before})")
        t_seed = time.monotonic()

        backups = os.path.join(work, "backups")
        for name, r in repair(opts.cli, server, backups, env).items():
            check(r.returncode == 0,
                  f"cryptmend-cli repair of {name} exited {r.returncode}: {r.stderr.strip()}")
        t_repair = time.monotonic()
        backup_checks(backups, seeded)

        secret = base.run(["gpg", "--batch", "--armor", "--export-secret-keys", new_fpr],
                          env).stdout.decode()
        with open(server["ca"], encoding="ascii") as f:
            ca_pem = f.read()
        profile = os.path.join(work, "profile")
        mail_dir = os.path.join(work, "Local Folders")
        # Its own temporary folder and home: Thunderbird writes there even with --profile.
        tb_env = dict(env, TMPDIR=os.path.join(work, "tmp"), HOME=os.path.join(work, "home"))
        for var in ("XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"):
            tb_env.pop(var, None)
        for d in (profile, mail_dir, tb_env["TMPDIR"], tb_env["HOME"]):
            os.mkdir(d)
        with open(tb_log_path, "wb") as log:
            with Thunderbird(profile, profile_prefs(mail_dir, server, new_fpr), timeout=60,
                             log=log, env=tb_env) as tb:
                t_up = time.monotonic()
                report = tb.run(base.load_probe("imap_probe.js"),
                                [secret, ca_pem, server["password"], list(FOLDERS), 20],
                                timeout=90)
        t_tb = time.monotonic()
        with open(os.path.join(work, "report.json"), "w", encoding="utf-8") as f:
            json.dump(report, f, indent=1, ensure_ascii=False)
        check(all(n in report["folders"] for n in FOLDERS),
              f"thunderbird: finds the folders {list(FOLDERS)} ({report['folders']})")
        thunderbird_checks(report, seeded, new_fpr)
        print(f"times: keys+server+seed {t_seed - t0:.1f} s, repair {t_repair - t_seed:.1f} s, "
              f"Thunderbird start {t_up - t_repair:.1f} s, checks in Thunderbird "
              f"{t_tb - t_up:.1f} s, total {time.monotonic() - t0:.1f} s")
        print(f"folders Thunderbird lists: {report['folders']}")
        return base.report_and_exit(work, tb_log_path, opts.keep)
    except BaseException as e:
        failures.append((None, f"{type(e).__name__}: {e}"))
        return base.report_and_exit(work, tb_log_path, opts.keep)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        subprocess.run([sys.executable, IMAP_SERVER, "stop", server_dir], capture_output=True,
                       timeout=30)
        subprocess.run(["gpgconf", "--kill", "all"], env=env, capture_output=True)
        if opts.keep:
            print(f"server folder kept: {server_dir}")
        else:
            shutil.rmtree(work, ignore_errors=True)
            shutil.rmtree(server_dir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
