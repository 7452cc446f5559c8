"""Browser sign-in pages and the code exchange.

GET /app/entrar?port=P&state=S&challenge=C is the service's sign-in page: it signs the test account in at
once and sends the browser (302) to http://127.0.0.1:P/callback with a fresh one-time code and the state.
The challenge is kept with the code. POST /_control/signin {"mode": ...} changes what the page does next:
  "code"    (default) callback with code and state
  "error"   callback with error=access_denied and the state (the user cancelled)
GET /app/pronto is the done page; it shows whether the sign-in worked (?r=cancelado, ?r=erro).

POST /api/app/token {"code","verifier","device_name"}: a code issued by the sign-in page is accepted
once, and only when base64url(SHA-256(verifier)) equals its challenge; otherwise 400 with an `error`.
Codes that no sign-in page issued are accepted as before (request-chain tests post arbitrary codes)
unless {"strict": true} was set through /_control/signin.
GET /_control/signin reports {"issued": n, "exchanged": n, "refused": n, "last_device_name": ...}.
"""

import base64
import hashlib
import html
import json
import secrets
import urllib.parse

from aiohttp import web


def challenge_of(verifier):
    digest = hashlib.sha256(verifier.encode("utf-8")).digest()
    return base64.urlsafe_b64encode(digest).rstrip(b"=").decode()


def register(app, state):
    data = state.extra.setdefault("signin", {})

    def reset():
        data.clear()
        data.update({"mode": "code", "strict": False, "codes": {}, "issued": 0, "exchanged": 0, "refused": 0,
                     "last_device_name": None})

    reset()
    state.reset_hooks.append(reset)

    def page(title, text, status=200):
        body = (
            "<!doctype html><html lang=\"pt-BR\"><head><meta charset=\"utf-8\">"
            f"<title>{html.escape(title)}</title></head><body><h1>{html.escape(title)}</h1>"
            f"<p>{html.escape(text)}</p></body></html>"
        )
        return web.Response(status=status, text=body, content_type="text/html", charset="utf-8")

    async def entrar(request):
        q = request.query
        port, st, challenge = q.get("port", ""), q.get("state", ""), q.get("challenge", "")
        if not port.isdigit() or not 0 < int(port) < 65536 or not st or len(challenge) != 43:
            return page("Pedido inválido", "Volte ao app e tente de novo.", 400)
        target = f"http://127.0.0.1:{int(port)}/callback"
        if data["mode"] == "error":
            location = f"{target}?error=access_denied&state={urllib.parse.quote(st, safe='')}"
        else:
            code = secrets.token_urlsafe(24)
            data["codes"][code] = {"challenge": challenge, "used": False}
            data["issued"] += 1
            location = f"{target}?code={code}&state={urllib.parse.quote(st, safe='')}"
        raise web.HTTPFound(location)

    async def pronto(request):
        r = request.query.get("r")
        if r == "cancelado":
            return page("Login cancelado", "Você pode fechar esta aba.")
        if r == "erro":
            return page("Não foi possível entrar", "Volte ao app e tente de novo.")
        return page("Pronto", "Login concluído. Você pode voltar ao app.")

    def refuse(message):
        data["refused"] += 1
        return state.json_response({"error": message}, 400)

    async def token(request):
        try:
            body = json.loads(await request.read())
            code, verifier = body["code"], body["verifier"]
            device = body.get("device_name")
        except Exception:
            return refuse("pedido inválido")
        if not isinstance(code, str) or not isinstance(verifier, str) or not code:
            return refuse("código inválido")
        issued = data["codes"].get(code)
        if issued is None:
            if data["strict"]:
                return refuse("código inválido")
        else:
            if issued["used"]:
                return refuse("código já usado")
            issued["used"] = True
            if challenge_of(verifier) != issued["challenge"]:
                return refuse("verificador não confere")
        data["exchanged"] += 1
        data["last_device_name"] = device
        return state.json_response({"token": state.next_id("sessao-"), "user": state.account})

    async def control_set(request):
        body = await request.json()
        for key in ("mode", "strict"):
            if key in body:
                data[key] = body[key]
        return web.json_response({"ok": True})

    async def control_get(request):
        return web.json_response({k: data[k] for k in ("mode", "strict", "issued", "exchanged", "refused",
                                                        "last_device_name")})

    app.router.add_get("/app/entrar", entrar)
    app.router.add_get("/app/pronto", pronto)
    app.router.add_post("/api/app/token", token)
    app.router.add_post("/_control/signin", control_set)
    app.router.add_get("/_control/signin", control_get)
