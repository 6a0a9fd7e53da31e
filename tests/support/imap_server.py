#!/usr/bin/env python3
"""A throwaway IMAP server for the tests: Debian's dovecot on loopback, with a test CA, one
user and a maildir, all inside a folder the caller gives (keep its path short).

  imap_server.py start DIR [--no-uidplus] [--quota-kib N] [--plain-port]
      makes the CA, the server certificate (127.0.0.1, localhost), a second unrelated CA, the
      user alice with a random password and the configuration, starts dovecot and waits until
      it answers; prints one JSON line: imaps_port, imap_port (0 without --plain-port; that
      port requires STARTTLS before login), imap_host (where that port listens), ca, other_ca,
      cert and key (the server's, for a proxy in front of it), user, password, maildir.
      --no-uidplus: UIDPLUS is not advertised (greeting and after login).
      --quota-kib N: a storage quota of N KiB; an APPEND beyond it gets NO [OVERQUOTA].
  imap_server.py stop DIR
      stops that dovecot and waits for its processes to go; safe to call twice.
"""
import argparse
import imaplib
import json
import os
import secrets
import signal
import socket
import ssl
import subprocess
import sys
import time

MAIL_UID = 65534  # the static userdb's uid and gid: the mail folder belongs to it
USER = "alice"
# dovecot counts a connection whose two ends have the same address as secure and would take a
# password without STARTTLS there; a client on 127.0.0.1 reaching 127.0.0.2 is not.
PLAIN_HOST = "127.0.0.2"

# What dovecot 2.3 offers after login, less UIDPLUS; setting imap_capability replaces the whole
# list, in the greeting as well as after login.
CAPS_WITHOUT_UIDPLUS = (
    "IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE SORT SORT=DISPLAY THREAD=REFERENCES "
    "THREAD=REFS THREAD=ORDEREDSUBJECT MULTIAPPEND URL-PARTIAL CATENATE UNSELECT CHILDREN "
    "NAMESPACE LIST-EXTENDED I18NLEVEL=1 CONDSTORE QRESYNC ESEARCH ESORT SEARCHRES WITHIN "
    "CONTEXT=SEARCH LIST-STATUS BINARY MOVE SNIPPET=FUZZY PREVIEW=FUZZY PREVIEW STATUS=SIZE "
    "SAVEDATE LITERAL+ NOTIFY")


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_ca(d, name):
    # EC keys: a fresh RSA key would cost most of the start-up time.
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-days", "2", "-subj", "/CN=" + name, "-keyout", f"{d}/{name}.key",
            "-out", f"{d}/{name}.pem")


def make_certificates(d):
    make_ca(d, "ca")
    make_ca(d, "other-ca")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-days", "2", "-subj", "/CN=localhost", "-CA", f"{d}/ca.pem", "-CAkey",
            f"{d}/ca.key", "-addext", "subjectAltName=IP:127.0.0.1,IP:127.0.0.2,DNS:localhost", "-addext",
            "basicConstraints=critical,CA:FALSE", "-keyout", f"{d}/server.key", "-out",
            f"{d}/server.pem")


def free_port(host="127.0.0.1"):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def config(d, imaps_port, imap_port, args):
    text = f"""\
base_dir = {d}/run
state_dir = {d}/state
log_path = {d}/dovecot.log
protocols = imap
listen = 127.0.0.1
ssl = required
ssl_cert = <{d}/server.pem
ssl_key = <{d}/server.key
disable_plaintext_auth = yes
auth_mechanisms = plain login
first_valid_uid = 1
# Seeding thousands of messages: a test server need not survive a power loss (--fsync: it
# syncs each stored message as dovecot does by default).
mail_fsync = {"optimized" if args.fsync else "never"}
mail_location = maildir:{d}/mail
passdb {{
  driver = passwd-file
  args = scheme=PLAIN {d}/passwd
}}
userdb {{
  driver = static
  args = uid={MAIL_UID} gid={MAIL_UID} home={d}/mail
}}
service imap-login {{
  inet_listener imap {{
    address = {PLAIN_HOST}
    port = {imap_port}
  }}
  inet_listener imaps {{
    port = {imaps_port}
    ssl = yes
  }}
}}
"""
    if args.no_uidplus:
        text += f"imap_capability = {CAPS_WITHOUT_UIDPLUS}\n"
    if args.quota_kib is not None:
        text += f"""\
mail_plugins = $mail_plugins quota
protocol imap {{
  mail_plugins = $mail_plugins imap_quota
}}
plugin {{
  quota = maildir:User quota
  quota_rule = *:storage={args.quota_kib}k
}}
"""
    return text


def answers(d, port):
    context = ssl.create_default_context(cafile=f"{d}/ca.pem")
    try:
        with imaplib.IMAP4_SSL("127.0.0.1", port, ssl_context=context, timeout=2):
            return True
    except (OSError, imaplib.IMAP4.error):
        return False


def master_pid(d):
    try:
        with open(f"{d}/run/master.pid") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None


def running(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # An ended dovecot that nobody reaped yet counts as gone.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                    found.append(int(entry))
        except (OSError, ValueError):
            pass
    return found


def signal_quietly(pid, sig):
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass


def start(args):
    d = os.path.abspath(args.dir)
    os.makedirs(d, exist_ok=True)
    # dovecot's auth process runs as the dovecot user and must pass through to the passwd file.
    os.chmod(d, 0o711)
    for sub in ("run", "state"):
        os.makedirs(f"{d}/{sub}", exist_ok=True)
    os.makedirs(f"{d}/mail", exist_ok=True)
    os.chown(f"{d}/mail", MAIL_UID, MAIL_UID)
    make_certificates(d)
    password = secrets.token_urlsafe(12)
    with open(f"{d}/passwd", "w") as f:
        f.write(f"{USER}:{{PLAIN}}{password}\n")
    os.chmod(f"{d}/passwd", 0o644)
    for attempt in range(5):
        imaps_port = free_port()
        imap_port = free_port(PLAIN_HOST) if args.plain_port else 0
        with open(f"{d}/dovecot.conf", "w") as f:
            f.write(config(d, imaps_port, imap_port, args))
        # The daemon keeps its start's descriptors: a pipe here would never reach its end.
        with open(f"{d}/dovecot.start.err", "w+b") as err:
            result = subprocess.run(["dovecot", "-c", f"{d}/dovecot.conf"],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=err)
            if result.returncode != 0:
                err.seek(0)
                sys.stderr.write(err.read().decode(errors="replace"))
                continue  # most likely a port taken since we looked
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not answers(d, imaps_port):
            time.sleep(0.02)
        if answers(d, imaps_port):
            print(json.dumps({"imaps_port": imaps_port, "imap_port": imap_port,
                              "imap_host": PLAIN_HOST,
                              "ca": f"{d}/ca.pem", "other_ca": f"{d}/other-ca.pem",
                              "cert": f"{d}/server.pem", "key": f"{d}/server.key",
                              "user": USER, "password": password, "maildir": f"{d}/mail"}))
            return 0
        stop(args)
    sys.stderr.write(f"dovecot did not start; see {d}/dovecot.log\n")
    return 1


def stop(args):
    d = os.path.abspath(args.dir)
    pid = master_pid(d)
    if pid is None or not running(pid):
        return 0
    # dovecot's master alone lets its processes linger for a second; all of them at once end
    # at once.
    group = [pid] + children(pid)
    for p in group:
        signal_quietly(p, signal.SIGTERM)
    deadline = time.monotonic() + 10
    while any(running(p) for p in group) and time.monotonic() < deadline:
        time.sleep(0.005)
    for p in group:
        signal_quietly(p, signal.SIGKILL)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("start")
    p.add_argument("dir")
    p.add_argument("--no-uidplus", action="store_true")
    p.add_argument("--quota-kib", type=int)
    p.add_argument("--plain-port", action="store_true")
    p.add_argument("--fsync", action="store_true")
    p = sub.add_parser("stop")
    p.add_argument("dir")
    args = parser.parse_args()
    return start(args) if args.command == "start" else stop(args)


if __name__ == "__main__":
    sys.exit(main())
