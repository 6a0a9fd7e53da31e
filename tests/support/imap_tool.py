#!/usr/bin/env python3
"""Seeds and reads the test IMAP server's mailbox (imap_server.py), over TLS checked against the
test CA, on 127.0.0.1.

  imap_tool.py --server FILE [--port N] COMMAND ...
    FILE holds the JSON line imap_server.py start printed; --port talks to another port of
    127.0.0.1 (a proxy in front of the server) instead of the server's imaps port.

  append FOLDER FILE [--flags "\\Seen $label1"] [--date "01-Jan-2020 10:00:00 +0000"]
      appends the bytes of FILE as they are (creating FOLDER when missing); prints
      {"status", "text", "uid"} (uid from APPENDUID, null without).
  append-many FOLDER SOURCE [--flags ...] [--batch N]
      appends every file of the folder SOURCE (by name), or every message of the mbox SOURCE
      (its line ends made CRLF), over one connection with MULTIAPPEND; prints {"uids": [...]}.
  store FOLDER UIDS ITEM FLAGS    e.g. store INBOX 1:3 +FLAGS "\\Deleted"; prints the status.
  dump FOLDER [--no-body]
      prints a JSON list of {uid, flags (\\Recent left out), internaldate, size, sha256,
      body_b64} for each message, read with BODY.PEEK[] in a read-only selection.
  create FOLDER, list, capability (greeting, before_login, after_login lists)

Exit codes: 0 done, 1 the server said NO or BAD, 3 the connection was lost after the last
command's answer (what a dropping proxy does), 4 it was lost before.
"""
import argparse
import base64
import hashlib
import imaplib
import json
import mailbox
import os
import re
import ssl
import sys

HOST = "127.0.0.1"
LOST = 3
LOST_EARLY = 4


class Refused(Exception):
    pass


def connect(args):
    with open(args.server) as f:
        server = json.loads(f.readline())
    context = ssl.create_default_context(cafile=server["ca"])
    m = imaplib.IMAP4_SSL(HOST, args.port or server["imaps_port"], ssl_context=context,
                          timeout=30)
    m.greeting_caps = caps_in(m.welcome)
    m.before_login = list(m.capabilities)
    check(m.login(server["user"], server["password"]))
    return m


def check(response):
    status, data = response
    if status != "OK":
        raise Refused(b" ".join(d for d in data if isinstance(d, bytes)).decode(errors="replace"))
    return data


def caps_in(line):
    found = re.search(rb"\[CAPABILITY ([^]]*)\]", line or b"")
    return found.group(1).decode().split() if found else []


def quote(name):
    return '"' + name.replace("\\", "\\\\").replace('"', '\\"') + '"'


def ensure_folder(m, folder):
    status, data = m.create(quote(folder))
    if status != "OK" and b"ALREADYEXISTS" not in b" ".join(d for d in data if d):
        raise Refused(data[0].decode(errors="replace"))


def append_uids(code_text):
    found = re.search(rb"\[APPENDUID \d+ ([0-9:,]+)\]", code_text)
    if not found:
        return []
    uids = []
    for part in found.group(1).decode().split(","):
        first, _, last = part.partition(":")
        uids.extend(range(int(first), int(last or first) + 1))
    return uids


def cmd_append(m, args):
    ensure_folder(m, args.folder)
    with open(args.file, "rb") as f:
        body = f.read()
    flags = f"({args.flags})" if args.flags is not None else None
    date = f'"{args.date}"' if args.date else None
    status, data = m.append(quote(args.folder), flags, date, body)
    text = data[0] or b""
    uids = append_uids(text)
    print(json.dumps({"status": status, "text": text.decode(errors="replace"),
                      "uid": uids[0] if uids else None}))
    return 0 if status == "OK" else 1


def files_of(folder):
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            yield f.read()


def mbox_messages(source):
    box = mailbox.mbox(source, create=False)
    for key in box.iterkeys():
        yield re.sub(rb"\r?\n", b"\r\n", box.get_bytes(key))


def multiappend(m, folder, flags, bodies):
    # One command with LITERAL+ literals: no round trip per message.
    tag = m._new_tag()
    parts = [tag + b" APPEND " + quote(folder).encode()]
    for body in bodies:
        parts.append((b" (" + flags.encode() + b")" if flags else b"") +
                     b" {%d+}\r\n" % len(body) + body)
    m.send(b"".join(parts) + b"\r\n")
    while True:
        line = m.readline()
        if not line:
            raise imaplib.IMAP4.abort("connection closed")
        if line.startswith(tag + b" "):
            if not line[len(tag) + 1:].startswith(b"OK"):
                raise Refused(line.decode(errors="replace").strip())
            return append_uids(line)


def cmd_append_many(m, args):
    ensure_folder(m, args.folder)
    source = (files_of(args.source) if os.path.isdir(args.source)
              else mbox_messages(args.source))
    uids, batch = [], []
    for body in source:
        batch.append(body)
        if len(batch) == args.batch:
            uids += multiappend(m, args.folder, args.flags, batch)
            batch = []
    if batch:
        uids += multiappend(m, args.folder, args.flags, batch)
    print(json.dumps({"uids": uids}))
    return 0


def cmd_store(m, args):
    check(m.select(quote(args.folder)))
    status, data = m.uid("STORE", args.uids, args.item, f"({args.flags})")
    print(json.dumps({"status": status}))
    return 0 if status == "OK" else 1


FETCH_ITEM = {
    "uid": re.compile(rb"\bUID (\d+)"),
    "flags": re.compile(rb"\bFLAGS \(([^)]*)\)"),
    "internaldate": re.compile(rb'\bINTERNALDATE "([^"]*)"'),
    "size": re.compile(rb"\bRFC822\.SIZE (\d+)"),
}


def fetched(head, body):
    item = {k: rx.search(head).group(1).decode() for k, rx in FETCH_ITEM.items()}
    item["uid"], item["size"] = int(item["uid"]), int(item["size"])
    item["flags"] = [f for f in item["flags"].split() if f != "\\Recent"]
    item["sha256"] = hashlib.sha256(body).hexdigest()
    return item, body


def cmd_dump(m, args):
    check(m.select(quote(args.folder), readonly=True))
    data = check(m.uid("FETCH", "1:*", "(UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[])"))
    out = []
    for part in data:
        if not isinstance(part, tuple):
            continue  # the closing ")" of each response, or None for an empty folder
        item, body = fetched(*part)
        if not args.no_body:
            item["body_b64"] = base64.b64encode(body).decode()
        out.append(item)
    print(json.dumps(sorted(out, key=lambda i: i["uid"])))
    return 0


def cmd_create(m, args):
    check(m.create(quote(args.folder)))
    return 0


def cmd_list(m, args):
    names = []
    for line in check(m.list()):
        found = re.match(rb'\([^)]*\) (?:"[^"]*"|NIL) (.*)$', line)
        name = found.group(1).decode()
        names.append(json.loads(name) if name.startswith('"') else name)
    print(json.dumps(names))
    return 0


def cmd_capability(m, args):
    after = m.untagged_responses.get("CAPABILITY", [b""])[-1].decode().split()
    print(json.dumps({"greeting": m.greeting_caps, "before_login": m.before_login,
                      "after_login": after}))
    return 0


def parser():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--server", required=True)
    p.add_argument("--port", type=int)
    sub = p.add_subparsers(dest="command", required=True)
    c = sub.add_parser("append")
    c.add_argument("folder")
    c.add_argument("file")
    c.add_argument("--flags")
    c.add_argument("--date")
    c = sub.add_parser("append-many")
    c.add_argument("folder")
    c.add_argument("source")
    c.add_argument("--flags")
    c.add_argument("--batch", type=int, default=200)
    c = sub.add_parser("store")
    for name in ("folder", "uids", "item", "flags"):
        c.add_argument(name)
    c = sub.add_parser("dump")
    c.add_argument("folder")
    c.add_argument("--no-body", action="store_true")
    c = sub.add_parser("create")
    c.add_argument("folder")
    sub.add_parser("list")
    sub.add_parser("capability")
    return p


def main():
    args = parser().parse_args()
    run = globals()["cmd_" + args.command.replace("-", "_")]
    try:
        m = connect(args)
        code = run(m, args)
    except Refused as e:
        print(f"refused: {e}", file=sys.stderr)
        return 1
    except (OSError, imaplib.IMAP4.abort) as e:
        print(f"connection lost before the answer: {e}", file=sys.stderr)
        return LOST_EARLY
    sys.stdout.flush()
    # A server that is still there answers LOGOUT with BYE.
    try:
        status, data = m.logout()
    except (OSError, imaplib.IMAP4.abort) as e:
        status, data = None, e
    if status != "BYE":
        print(f"connection lost after the answer: {data}", file=sys.stderr)
        return LOST
    return code


if __name__ == "__main__":
    sys.exit(main())
