#!/usr/bin/python3
"""Test double of the service backend: the JSON API over HTTP and HTTPS, a record of every request
it received, and a control API (under /_control/) that lets a test script the reply of any endpoint.

Extra routes live in routes_*.py beside this file; each has register(app, state) and is loaded
before the built-in endpoints, so a module may also replace one of them."""

import argparse
import asyncio
import base64
import importlib.util
import json
import os
import pathlib
import signal
import ssl
import subprocess
import sys
import tempfile
import time

from aiohttp import web

HERE = pathlib.Path(__file__).resolve().parent


def load_lk_tokens():
    """testbed/lk/tokens.py: the media server double's token minting."""
    path = HERE.parent / "lk" / "tokens.py"
    module_spec = importlib.util.spec_from_file_location("lk_tokens", path)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


LK_TOKENS = load_lk_tokens()


def default_account():
    return {
        "id": 42,
        "email": "ana@example.com",
        "name": "Ana Teste",
        "photo_url": "",
        "plan": "free",
        "plan_name": "Grátis",
    }


def default_qualities():
    def q(w, h, fps, rate):
        return {"width": w, "height": h, "fps": fps, "max_bitrate": rate, "min_qp": 20, "max_qp": 51}

    return {
        "plans": [
            {
                "plan": "free",
                "name": "Grátis",
                "default": "720p30",
                "qualities": [q(854, 480, 30, 1500000), q(1280, 720, 30, 2500000), q(1920, 1080, 30, 5000000)],
                "max_guests": 5,
                "p2p_min_pct": 50,
            }
        ]
    }


class State:
    """Everything the double remembers. Route modules may keep their own data in `extra`."""

    def __init__(self):
        self.requests = []
        self.scripts = []  # dicts: method, path, status, body bytes, headers, delay, close, times
        self.account = default_account()
        self.qualities = default_qualities()
        self.min_version = "0.0.0"
        self.livekit_url = "ws://127.0.0.1:7880"
        # The media server's key pair, given through /_control/state; without it tokens are placeholders.
        self.livekit_api_key = ""
        self.livekit_api_secret = ""
        self.ice_servers = []
        self.p2p = True
        self.revoked = set()
        self.streams = {}  # stream id -> {"requests": {rid: dict}, "signals": [...], "ended": bool, "quality": str}
        self.counter = 0
        self.extra = {}
        self.reset_hooks = []  # callables run by /_control/reset
        self.http_port = 0
        self.https_port = 0
        self.changed = asyncio.Condition()

    def next_id(self, prefix):
        self.counter += 1
        return f"{prefix}{self.counter}"

    def http_base(self):
        return f"http://127.0.0.1:{self.http_port}"

    # Helpers for handlers.
    @staticmethod
    def json_response(obj, status=200):
        return web.Response(status=status, body=json.dumps(obj, ensure_ascii=False).encode(), content_type="application/json")

    def bearer(self, request):
        """The bearer token, or raises 401 with an `error` body."""
        auth = request.headers.get("Authorization", "")
        if not auth.startswith("Bearer ") or not auth[7:] or auth[7:] in self.revoked:
            raise web.HTTPUnauthorized(
                body=json.dumps({"error": "sessão inválida"}).encode(), content_type="application/json"
            )
        return auth[7:]

    def stream(self, request):
        sid = request.match_info["id"]
        s = self.streams.get(sid)
        if s is None or s["ended"]:
            raise web.HTTPNotFound(body=json.dumps({"error": "transmissão não encontrada"}).encode(), content_type="application/json")
        return sid, s

    def livekit_token(self, identity, room, name="", grants=None):
        """A token the media server at `livekit_url` accepts (room = the stream id), or a placeholder when
        the double was not given the server's key pair."""
        if not (self.livekit_api_key and self.livekit_api_secret):
            return self.next_id("lk-")
        return LK_TOKENS.mint(self.livekit_api_key, self.livekit_api_secret, identity, room, name=name,
                              ttl=3600, grants=grants)

    def take_script(self, method, raw_path, path):
        for s in self.scripts:
            if s["method"] in (method, "*") and s["path"] in (raw_path, path):
                if s["times"] is not None:
                    s["times"] -= 1
                    if s["times"] <= 0:
                        self.scripts.remove(s)
                return s
        return None

    def reset(self):
        self.requests.clear()
        self.scripts.clear()
        self.account = default_account()
        self.qualities = default_qualities()
        self.min_version = "0.0.0"
        self.ice_servers = []
        self.p2p = True
        self.revoked.clear()
        self.streams.clear()
        for hook in self.reset_hooks:
            hook()


def make_app(state):
    @web.middleware
    async def record_and_script(request, handler):
        if request.path.startswith("/_control/"):
            return await handler(request)
        body = await request.read()
        raw_path = request.raw_path.split("?", 1)[0]
        state.requests.append(
            {
                "method": request.method,
                "path": raw_path,
                "query": request.query_string,
                "scheme": request.scheme,
                "headers": [[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.raw_headers],
                "body": body.decode("utf-8", errors="replace"),
                "body_b64": base64.b64encode(body).decode(),
                "time": time.time(),
            }
        )
        async with state.changed:
            state.changed.notify_all()
        script = state.take_script(request.method, raw_path, request.path)
        if script is None:
            return await handler(request)
        if script["delay"]:
            await asyncio.sleep(script["delay"])
        if script["close"] == "before_head":
            request.transport.close()
            raise asyncio.CancelledError()
        headers = dict(script["headers"])
        if script["close"] == "mid_body":
            body = script["body"] or b"{}"
            resp = web.StreamResponse(status=script["status"], headers=headers)
            resp.content_length = len(body) + 1000
            await resp.prepare(request)
            await resp.write(body[: max(1, len(body) // 2)])
            await asyncio.sleep(0.05)
            request.transport.close()
            raise asyncio.CancelledError()
        return web.Response(status=script["status"], body=script["body"], headers=headers)

    app = web.Application(middlewares=[record_and_script], client_max_size=64 * 1024 * 1024)
    app["state"] = state
    return app


def load_route_modules(app, state):
    for path in sorted(HERE.glob("routes_*.py")):
        module_spec = importlib.util.spec_from_file_location(path.stem, path)
        module = importlib.util.module_from_spec(module_spec)
        module_spec.loader.exec_module(module)
        module.register(app, state)


def has_route(app, method, path):
    for resource in app.router.resources():
        info = resource.get_info()
        if info.get("path", info.get("formatter")) == path:
            for route in resource:
                if route.method in (method, "*"):
                    return True
    return False


def add_builtin_routes(app, state):
    def add(method, path, handler):
        if not has_route(app, method, path):
            app.router.add_route(method, path, handler)

    async def token_exchange(request):
        try:
            body = json.loads(await request.read())
            code = body["code"]
        except Exception:
            return state.json_response({"error": "pedido inválido"}, 400)
        if not code:
            return state.json_response({"error": "código inválido"}, 400)
        token = state.next_id("sessao-")
        return state.json_response({"token": token, "user": state.account})

    async def me(request):
        state.bearer(request)
        return state.json_response(state.account)

    async def qualities(request):
        return state.json_response(state.qualities)

    async def app_version(request):
        return state.json_response({"min_version": state.min_version})

    async def create_stream(request):
        state.bearer(request)
        try:
            body = json.loads(await request.read())
        except Exception:
            return state.json_response({"error": "pedido inválido"}, 400)
        sid = state.next_id("str-")
        state.streams[sid] = {"requests": {}, "signals": [], "ended": False, "quality": body.get("quality"),
                              "p2p": state.p2p}
        return state.json_response(
            {
                "stream_id": sid,
                "host_key": state.next_id("chave-"),
                "invite_url": f"{state.http_base()}/c/{sid}",
                "livekit_url": state.livekit_url,
                "livekit_token": state.livekit_token(f"anfitriao-{sid}", sid),
                "p2p": state.p2p,
                "ice_servers": state.ice_servers,
            }
        )

    async def end_stream(request):
        state.bearer(request)
        _, s = state.stream(request)
        s["ended"] = True
        return web.Response(status=204)

    async def host_token(request):
        state.bearer(request)
        sid, _ = state.stream(request)
        return state.json_response({"livekit_url": state.livekit_url,
                                    "livekit_token": state.livekit_token(f"anfitriao-{sid}", sid)})

    async def quality(request):
        state.bearer(request)
        _, s = state.stream(request)
        try:
            s["quality"] = json.loads(await request.read())["quality"]
        except Exception:
            return state.json_response({"error": "pedido inválido"}, 400)
        return web.Response(status=204)

    async def request_action(request):
        state.bearer(request)
        _, s = state.stream(request)
        action = request.match_info["action"]
        if action not in ("approve", "reject", "remove", "server", "p2p"):
            return state.json_response({"error": "ação desconhecida"}, 400)
        req = s["requests"].get(request.match_info["rid"])
        if req is not None:
            if action in ("approve", "reject", "remove"):
                req["status"] = {"approve": "approved", "reject": "rejected", "remove": "removed"}[action]
                if action == "approve" and "path" not in req:
                    # The service serves an approved guest directly when the stream allows it.
                    req["path"] = "p2p" if s.get("p2p") else "server"
            else:
                req["path"] = action
        return web.Response(status=204)

    async def signal_(request):
        state.bearer(request)
        _, s = state.stream(request)
        try:
            message = json.loads(await request.read())
        except Exception:
            return state.json_response({"error": "pedido inválido"}, 400)
        s["signals"].append({"request_id": request.match_info["rid"], "data": message})
        return web.Response(status=204)

    async def logout(request):
        state.revoked.add(state.bearer(request))
        return web.Response(status=204)

    add("POST", "/api/app/token", token_exchange)
    add("GET", "/api/me", me)
    add("GET", "/api/qualities", qualities)
    add("GET", "/api/app/version", app_version)
    add("POST", "/api/streams", create_stream)
    add("DELETE", "/api/streams/{id}", end_stream)
    add("POST", "/api/streams/{id}/token", host_token)
    add("PUT", "/api/streams/{id}/quality", quality)
    add("POST", "/api/streams/{id}/requests/{rid}/signal", signal_)
    add("POST", "/api/streams/{id}/requests/{rid}/{action}", request_action)
    add("POST", "/api/app/logout", logout)


def add_control_routes(app, state):
    async def script(request):
        wanted = await request.json()
        if "json" in wanted:
            body = json.dumps(wanted["json"], ensure_ascii=False).encode()
            headers = {"Content-Type": "application/json"}
        elif "body_b64" in wanted:
            body = base64.b64decode(wanted["body_b64"])
            headers = {}
        else:
            body = wanted.get("text", "").encode()
            headers = {}
        headers.update(wanted.get("headers", {}))
        state.scripts.append(
            {
                "method": wanted.get("method", "*"),
                "path": wanted["path"],
                "status": int(wanted.get("status", 200)),
                "body": body,
                "headers": headers,
                "delay": float(wanted.get("delay", 0)),
                "close": wanted.get("close"),
                "times": wanted.get("times"),
            }
        )
        return web.json_response({"ok": True})

    async def clear_scripts(request):
        state.scripts.clear()
        return web.json_response({"ok": True})

    async def requests_(request):
        """Every request received; ?path=P keeps those with that path; ?wait=N waits up to N seconds
        until at least ?count=C (default 1) of them have arrived."""
        path = request.query.get("path")
        wait = float(request.query.get("wait", 0))
        count = int(request.query.get("count", 1))

        def matching():
            return [r for r in state.requests if path is None or r["path"] == path]

        if wait > 0:
            deadline = time.monotonic() + wait
            async with state.changed:
                while len(matching()) < count and time.monotonic() < deadline:
                    try:
                        await asyncio.wait_for(state.changed.wait(), deadline - time.monotonic())
                    except asyncio.TimeoutError:
                        break
        return web.json_response(matching())

    async def set_state(request):
        """Changes the double's data: account, qualities, min_version, livekit_url, livekit_api_key,
        livekit_api_secret, ice_servers, p2p."""
        wanted = await request.json()
        for key in ("account", "qualities", "min_version", "livekit_url", "livekit_api_key", "livekit_api_secret",
                    "ice_servers", "p2p"):
            if key in wanted:
                setattr(state, key, wanted[key])
        return web.json_response({"ok": True})

    async def get_state(request):
        return web.json_response(
            {
                "account": state.account,
                "min_version": state.min_version,
                "livekit_url": state.livekit_url,
                "livekit_api_key": state.livekit_api_key,
                "streams": state.streams,
                "revoked": sorted(state.revoked),
                "http_port": state.http_port,
                "https_port": state.https_port,
            }
        )

    async def reset(request):
        state.reset()
        return web.json_response({"ok": True})

    async def health(request):
        return web.json_response({"ok": True})

    app.router.add_post("/_control/script", script)
    app.router.add_delete("/_control/script", clear_scripts)
    app.router.add_get("/_control/requests", requests_)
    app.router.add_post("/_control/state", set_state)
    app.router.add_get("/_control/state", get_state)
    app.router.add_post("/_control/reset", reset)
    app.router.add_get("/_control/health", health)


def make_certificate(folder):
    key = os.path.join(folder, "key.pem")
    cert = os.path.join(folder, "cert.pem")
    subprocess.run(
        [
            "openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
            "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
        ],
        check=True,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    return cert, key


def write_atomically(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


async def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls-port", type=int, default=0)
    parser.add_argument("--port-file", help="written last, with the HTTP port")
    parser.add_argument("--tls-port-file", help="written with the HTTPS port")
    parser.add_argument("--cert-out", help="a copy of the self-signed certificate (PEM)")
    parser.add_argument("--exit-on-stdin-eof", action="store_true", help="stop when standard input closes")
    args = parser.parse_args()

    state = State()
    app = make_app(state)
    add_control_routes(app, state)
    load_route_modules(app, state)
    add_builtin_routes(app, state)

    runner = web.AppRunner(app, access_log=None, handle_signals=False)
    await runner.setup()
    http_site = web.TCPSite(runner, args.host, args.port)
    await http_site.start()
    state.http_port = http_site._server.sockets[0].getsockname()[1]

    with tempfile.TemporaryDirectory() as folder:
        cert, key = make_certificate(folder)
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(cert, key)
        https_site = web.TCPSite(runner, args.host, args.tls_port, ssl_context=ctx)
        await https_site.start()
        state.https_port = https_site._server.sockets[0].getsockname()[1]
        if args.cert_out:
            write_atomically(args.cert_out, open(cert).read())

    if args.tls_port_file:
        write_atomically(args.tls_port_file, f"{state.https_port}\n")
    if args.port_file:
        write_atomically(args.port_file, f"{state.http_port}\n")
    print(f"backend: http://127.0.0.1:{state.http_port} https://127.0.0.1:{state.https_port}", file=sys.stderr, flush=True)

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    if args.exit_on_stdin_eof:
        def on_stdin():
            if not os.read(sys.stdin.fileno(), 4096):
                loop.remove_reader(sys.stdin.fileno())
                stop.set()

        loop.add_reader(sys.stdin.fileno(), on_stdin)
    await stop.wait()
    await runner.cleanup()


if __name__ == "__main__":
    asyncio.run(main())
