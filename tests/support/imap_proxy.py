#!/usr/bin/env python3
"""A TLS proxy in front of the test IMAP server (imap_server.py) that can spoil the traffic, so
the tests see what a client does with a faulty server or a lost connection.

  imap_proxy.py --server FILE --mode MODE [--until-stdin-closes]

Listens on a free port of 127.0.0.1 with the server's certificate (same test CA), connects to
the server's imaps port checking it, and prints {"port": N} once it listens. Modes:
  pass               forwards everything unchanged
  corrupt-append     changes one byte inside each message literal of every APPEND (its length
                     kept), so the stored message differs from the one sent
  drop-after-append  closes both connections right after forwarding the tagged OK of the first
                     APPEND; later connections pass
  drop-after-store   the same after the first STORE or UID STORE that adds \\Deleted
  no-uidplus         removes UIDPLUS from CAPABILITY lists and codes, and the APPENDUID and
                     COPYUID codes a server without it would not send
Literals ({N} and {N+}) are read as a whole in both directions, never as lines. Connections are
served side by side; a drop mode acts on the first connection that sends such a command. --until-stdin-closes: ends when its standard input reaches its end
(the test that started it is gone).
"""
import argparse
import asyncio
import json
import re
import ssl
import sys

HOST = "127.0.0.1"
LIMIT = 1 << 26  # a line between literals; the literals themselves are read by count
LITERAL = re.compile(rb"\{(\d+)(\+?)\}\r\n$")
APPEND = re.compile(rb"^\S+ (?:UID )?APPEND ", re.I)
APPEND_NAME_LITERAL = re.compile(rb"^\S+ APPEND \{\d+\+?\}\r\n$", re.I)
STORE_DELETED = re.compile(rb"^\S+ (?:UID )?STORE \S+ \+?FLAGS(?:\.SILENT)? \([^)]*\\Deleted", re.I)
CAPABILITY_LINE = re.compile(rb"^\* CAPABILITY ", re.I)
UIDPLUS = re.compile(rb" UIDPLUS(?=[ \]\r])", re.I)
UID_CODES = re.compile(rb"\[(?:APPENDUID|COPYUID) [^]]*\] ?", re.I)


class Proxy:
    def __init__(self, server, mode):
        self.server = server
        self.mode = mode
        self.dropped = False  # the drop modes act once per proxy
        self.upstream_ctx = ssl.create_default_context(cafile=server["ca"])
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(server["cert"], server["key"])

    async def serve(self, reader, writer):
        try:
            up_reader, up_writer = await asyncio.open_connection(
                HOST, self.server["imaps_port"], ssl=self.upstream_ctx, limit=LIMIT)
        except OSError:
            writer.close()
            return
        watched = set()
        done = asyncio.Event()
        tasks = [asyncio.ensure_future(self.from_client(reader, up_writer, watched)),
                 asyncio.ensure_future(self.from_server(up_reader, writer, watched, done)),
                 asyncio.ensure_future(done.wait())]
        await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
        for t in tasks:
            t.cancel()
        for w in (writer, up_writer):
            w.close()
            try:
                await w.wait_closed()
            except (OSError, ssl.SSLError):
                pass

    async def from_client(self, reader, writer, watched):
        while True:
            command = await read_command(reader, writer, self.client_literal)
            if command is None:
                return
            first = command[0]
            if not self.dropped and (
                    (self.mode == "drop-after-append" and APPEND.match(first)) or
                    (self.mode == "drop-after-store" and STORE_DELETED.match(first))):
                watched.add(first.split(b" ", 1)[0])

    def client_literal(self, first, index, data):
        # The mailbox name may come as the first literal of an APPEND: only messages change.
        if self.mode != "corrupt-append" or not APPEND.match(first):
            return data
        if index == 0 and APPEND_NAME_LITERAL.match(first):
            return data
        return corrupt(data)

    async def from_server(self, reader, writer, watched, done):
        while True:
            line = await reader.readuntil(b"\r\n")
            if self.mode == "no-uidplus":
                line = UID_CODES.sub(b"", line)
                if CAPABILITY_LINE.match(line) or b"[CAPABILITY " in line.upper():
                    line = UIDPLUS.sub(b"", line)
            writer.write(line)
            found = LITERAL.search(line)
            if found:
                writer.write(await reader.readexactly(int(found.group(1))))
            await writer.drain()
            tag, _, rest = line.partition(b" ")
            if tag in watched and rest.upper().startswith(b"OK"):
                self.dropped = True
                done.set()
                return


async def read_command(reader, writer, change):
    """Forwards one command, line by line and literal by literal (a synchronising literal is
    only sent after the server's go-ahead, so nothing may wait for the whole command); returns
    its lines, or None at the end of the stream."""
    lines = []
    while True:
        try:
            line = await reader.readuntil(b"\r\n")
        except asyncio.IncompleteReadError:
            return None
        lines.append(line)
        writer.write(line)
        await writer.drain()
        found = LITERAL.search(line)
        if not found:
            return lines
        data = await reader.readexactly(int(found.group(1)))
        writer.write(change(lines[0], len(lines) - 1, data))
        await writer.drain()


def corrupt(data):
    # A letter of the body becomes another letter: same length, no new line ends.
    at = max((i for i in range(len(data)) if chr(data[i]).isalpha()), default=len(data) // 2)
    if at >= len(data):
        return data
    new = b"y" if data[at:at + 1] == b"x" else b"x"
    return data[:at] + new + data[at + 1:]


async def main_async(args):
    with open(args.server) as f:
        server = json.loads(f.readline())
    proxy = Proxy(server, args.mode)
    listener = await asyncio.start_server(proxy.serve, HOST, 0, ssl=proxy.ctx, limit=LIMIT)
    print(json.dumps({"port": listener.sockets[0].getsockname()[1]}), flush=True)
    async with listener:
        if args.until_stdin_closes:
            loop = asyncio.get_running_loop()
            await loop.run_in_executor(None, sys.stdin.buffer.read)
        else:
            await listener.serve_forever()


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--server", required=True)
    p.add_argument("--mode", required=True,
                   choices=["pass", "corrupt-append", "drop-after-append", "drop-after-store",
                            "no-uidplus"])
    p.add_argument("--until-stdin-closes", action="store_true")
    asyncio.run(main_async(p.parse_args()))


if __name__ == "__main__":
    main()
