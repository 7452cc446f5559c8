"""Starts testbed/lk for a Python test and talks to its control API (standard library only)."""

import json
import os
import pathlib
import select
import subprocess
import sys
import time
import urllib.error
import urllib.request

HERE = pathlib.Path(__file__).resolve().parent


class LkServer:
    """`with LkServer() as lk:` runs the server on ephemeral ports; `lk.env` holds its KEY=VALUE lines."""

    def __init__(self, api_key="testkey", api_secret="testsecret-0123456789", extra_args=(), log_path=None,
                 start_timeout=60, env=None):
        self.api_key = api_key
        self.api_secret = api_secret
        self.extra_args = list(extra_args)
        self.log_path = log_path
        self.start_timeout = start_timeout
        self.extra_env = dict(env or {})
        self.proc = None
        self.env = {}

    def __enter__(self):
        env = dict(os.environ, LK_API_SECRET=self.api_secret, **self.extra_env)
        log = open(self.log_path, "ab") if self.log_path else None
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", str(HERE / "server.py"), "--api-key", self.api_key, "--exit-on-stdin-eof"]
            + self.extra_args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log, env=env)
        if log:
            log.close()
        deadline = time.monotonic() + self.start_timeout
        buf = b""
        while b"LK_READY=1\n" not in buf:
            left = deadline - time.monotonic()
            if left <= 0 or self.proc.poll() is not None:
                self.__exit__(None, None, None)
                raise RuntimeError("testbed/lk did not start")
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 4096)
                if not chunk:
                    continue
                buf += chunk
        for line in buf.decode().splitlines():
            k, _, v = line.partition("=")
            self.env[k] = v
        return self

    def __exit__(self, *exc):
        if self.proc is None:
            return
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(5)
        self.proc.stdout.close()
        self.proc = None

    @property
    def control(self):
        return self.env["LK_CONTROL"]

    def call(self, method, path, body=None, timeout=90):
        """(status, decoded JSON) of a control call."""
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.control + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return resp.status, json.loads(resp.read() or b"null")
        except urllib.error.HTTPError as err:
            text = err.read()
            try:
                return err.code, json.loads(text)
            except ValueError:
                return err.code, text.decode(errors="replace")

    def get(self, path):
        status, value = self.call("GET", path)
        if status != 200:
            raise RuntimeError(f"GET {path}: {status} {value}")
        return value

    def post(self, path, body):
        status, value = self.call("POST", path, body)
        if status != 200:
            raise RuntimeError(f"POST {path}: {status} {value}")
        return value

    def token(self, identity, room="sala", **kw):
        return self.post("/token", dict(kw, identity=identity, room=room))["token"]


def load_protocol(folder):
    """Generates and imports livekit_pb2 (from rtc/livekit/livekit.proto) in `folder`."""
    import importlib
    proto_dir = HERE.parent.parent / "rtc" / "livekit"
    subprocess.run(["protoc", f"-I{proto_dir}", f"--python_out={folder}", str(proto_dir / "livekit.proto")],
                   check=True, timeout=60)
    sys.path.insert(0, str(folder))
    return importlib.import_module("livekit_pb2")
