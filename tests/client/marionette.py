"""A small Marionette client: starts Thunderbird headless with a profile of ours and runs
chrome-context JavaScript in it. Python standard library only."""

import ctypes
import json
import os
import signal
import socket
import subprocess
import time


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _die_with_parent():
    # Linux: the child gets SIGKILL when the test process dies, even by SIGKILL, so no
    # Thunderbird outlives a test that was killed from outside. It survives the wrapper's exec.
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


class MarionetteError(RuntimeError):
    pass


class Thunderbird:
    """One headless Thunderbird on a profile folder. Use as a context manager: the process
    group is killed on exit, whatever happened, so no Thunderbird outlives the test."""

    def __init__(self, profile, prefs, binary="thunderbird", timeout=60.0, log=None, env=None):
        self.profile = profile
        self.binary = binary
        self.timeout = timeout
        self.log = log
        self.env = dict(env or os.environ)
        self.port = free_port()
        self.proc = None
        self.sock = None
        self.msg_id = 0
        prefs = dict(prefs)
        prefs["marionette.port"] = self.port
        with open(os.path.join(profile, "user.js"), "w", encoding="utf-8") as f:
            for k, v in prefs.items():
                f.write(f"user_pref({json.dumps(k)}, {json.dumps(v)});\n")

    def __enter__(self):
        env = dict(self.env)
        env["MOZ_HEADLESS"] = "1"
        # A crash must end the test, not wait for a reporter dialog that nobody sees.
        env["MOZ_CRASHREPORTER_DISABLE"] = "1"
        env["MOZ_CRASHREPORTER_NO_REPORT"] = "1"
        self.proc = subprocess.Popen(
            [self.binary, "--headless", "--marionette", "-remote-allow-system-access",
             "--no-remote", "--profile", self.profile],
            env=env, stdin=subprocess.DEVNULL,
            stdout=self.log or subprocess.DEVNULL, stderr=subprocess.STDOUT,
            start_new_session=True, preexec_fn=_die_with_parent)
        try:
            self._connect()
            self.command("WebDriver:NewSession", {"capabilities": {}})
            self.command("Marionette:SetContext", {"value": "chrome"})
        except BaseException:
            self.kill()
            raise
        return self

    def __exit__(self, *exc):
        try:
            if self.sock is not None and self.proc.poll() is None:
                self.command("Marionette:Quit", {"flags": ["eForceQuit"]}, timeout=10)
                self.proc.wait(timeout=10)
        except Exception:
            pass
        finally:
            self.kill()
        return False

    def kill(self):
        """Ends the whole process tree (the wrapper script, Thunderbird and its content
        processes share one session)."""
        if self.sock is not None:
            try:
                self.sock.close()
            except OSError:
                pass
            self.sock = None
        if self.proc is None:
            return
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass

    def _connect(self):
        deadline = time.monotonic() + self.timeout
        while True:
            if self.proc.poll() is not None:
                raise MarionetteError(f"thunderbird exited with {self.proc.returncode} before Marionette answered")
            try:
                self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=1)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise MarionetteError(f"no Marionette on port {self.port} after {self.timeout:.0f} s")
                time.sleep(0.2)
        self.sock.settimeout(self.timeout)
        hello = self._read()
        if hello.get("marionetteProtocol") != 3:
            raise MarionetteError(f"unexpected handshake: {hello}")

    def _read(self):
        buf = b""
        while b":" not in buf:
            chunk = self.sock.recv(1)
            if not chunk:
                raise MarionetteError("Marionette closed the connection")
            buf += chunk
        size = int(buf[:-1])
        data = bytearray()
        while len(data) < size:
            chunk = self.sock.recv(size - len(data))
            if not chunk:
                raise MarionetteError("Marionette closed the connection")
            data += chunk
        return json.loads(data.decode("utf-8"))

    def command(self, name, params=None, timeout=None):
        self.msg_id += 1
        body = json.dumps([0, self.msg_id, name, params or {}]).encode("utf-8")
        self.sock.settimeout(timeout or self.timeout)
        self.sock.sendall(str(len(body)).encode() + b":" + body)
        while True:
            reply = self._read()
            if reply[0] == 1 and reply[1] == self.msg_id:
                break
        if reply[2] is not None:
            err = reply[2]
            raise MarionetteError(f"{name}: {err.get('error')}: {err.get('message')}\n{err.get('stacktrace', '')}")
        return reply[3]

    def run(self, script, args=(), timeout=None):
        """Runs an async chrome script: the body gets `args` and must call
        `resolve(value)` (the last argument); a rejected promise or throw fails the command."""
        wrapped = ("const resolve = arguments[arguments.length - 1];\n"
                   "(async (...args) => {\n" + script + "\n})(...Array.from(arguments).slice(0, -1))"
                   ".then(resolve, e => resolve({__error: String(e) + '\\n' + (e && e.stack || '')}));")
        limit = timeout or self.timeout
        self.command("WebDriver:SetTimeouts", {"script": int(limit * 1000)})
        result = self.command("WebDriver:ExecuteAsyncScript",
                              {"script": wrapped, "args": list(args), "newSandbox": True},
                              timeout=limit + 5)
        value = result.get("value") if isinstance(result, dict) else result
        if isinstance(value, dict) and "__error" in value:
            raise MarionetteError("script failed: " + value["__error"])
        return value
