"""The viewer's side of the service: the invitation page and the calls it makes.

`GET /c/{id}` serves a page that asks to join under the name in `?name=` (default "Convidado"), waits
for the host's decision, and once approved watches the broadcast the way the request's path says:
"p2p" connects directly to the host (a trickle offer with an id; signals relayed through this backend,
the data channel "estado"), "server" joins the LiveKit room at `livekit_url` (the room named after the stream id) with
`livekit-client` (served from testbed/lk/js/node_modules when installed), with a viewer token (identity:
the request id) minted for the media server's key pair given through `/_control/state`. The page posts what it sees to
`/_control/viewers/{rid}` so tests can read it with `GET /_control/viewers/{rid}`; `POST
/_control/viewers/{rid}/online` {"online": false} marks the request offline, as the service does when the
viewer's page goes away.

Viewer calls (no bearer, like the service's public invitation API):
  POST /api/viewer/{id}/join                      {"name"} -> the join request (pending, online)
  GET  /api/viewer/{id}/requests/{rid}            the request (status, path), `livekit_url` and, once
                                                  approved on the path "server", `livekit_token`
  POST /api/viewer/{id}/requests/{rid}/signal     a viewer signal, relayed to the host as a "signal" event
  GET  /api/viewer/{id}/requests/{rid}/signals?after=N   the host's signals to this viewer from index N
"""
import json
import pathlib

from aiohttp import web

PAGE = pathlib.Path(__file__).with_name("viewer_page.html")
LK_CLIENT = pathlib.Path(__file__).resolve().parent.parent / "lk" / "js" / "node_modules" / "livekit-client" / "dist" / "livekit-client.umd.js"


def register(app, state):
    reports = state.extra.setdefault("viewer_reports", {})
    state.reset_hooks.append(lambda: reports.clear())

    def viewer_stream(request):
        s = state.streams.get(request.match_info["id"])
        if s is None or s["ended"]:
            raise web.HTTPNotFound(body=json.dumps({"error": "transmissão não encontrada"}).encode(),
                                   content_type="application/json")
        return s

    def viewer_request(request):
        s = viewer_stream(request)
        req = s["requests"].get(request.match_info["rid"])
        if req is None:
            raise web.HTTPNotFound(body=json.dumps({"error": "pedido não encontrado"}).encode(),
                                   content_type="application/json")
        return s, req

    async def changed():
        async with state.changed:
            state.changed.notify_all()

    async def page(request):
        viewer_stream(request)
        return web.Response(text=PAGE.read_text(encoding="utf-8"), content_type="text/html")

    async def lk_client(request):
        if not LK_CLIENT.exists():
            raise web.HTTPNotFound()
        return web.Response(body=LK_CLIENT.read_bytes(), content_type="application/javascript")

    async def join(request):
        s = viewer_stream(request)
        try:
            body = json.loads(await request.read())
        except Exception:
            body = {}
        rid = state.next_id("req-")
        req = {"id": rid, "name": str(body.get("name") or "Convidado"), "status": "pending",
               "created_at": f"2026-01-01T00:00:{state.counter:02d}Z", "online": True}
        s["requests"][rid] = req
        await changed()
        return state.json_response(req)

    async def get_request(request):
        s, req = viewer_request(request)
        out = dict(req)
        out["livekit_url"] = state.livekit_url
        if req.get("status") == "approved" and req.get("path") == "server":
            # A viewer only watches: no publishing, no data.
            out["livekit_token"] = state.livekit_token(
                req["id"], request.match_info["id"], name=req.get("name", ""),
                grants={"canPublish": False, "canPublishData": False, "canSubscribe": True})
        return state.json_response(out)

    async def viewer_signal(request):
        s, req = viewer_request(request)
        try:
            message = json.loads(await request.read())
        except Exception:
            return state.json_response({"error": "pedido inválido"}, 400)
        s.setdefault("viewer_signals", []).append({"request_id": req["id"], "data": message})
        await changed()
        return web.Response(status=204)

    async def host_signals(request):
        s, req = viewer_request(request)
        after = int(request.query.get("after", "0"))
        mine = [x["data"] for x in s["signals"] if x["request_id"] == req["id"]]
        return state.json_response({"signals": mine[after:], "next": len(mine)})

    async def post_report(request):
        reports[request.match_info["rid"]] = json.loads(await request.read())
        return web.Response(status=204)

    async def get_report(request):
        return state.json_response(reports.get(request.match_info["rid"], {}))

    async def set_online(request):
        """Tests: the viewer's page went away (or came back), as the service notices it; {"online": bool}."""
        try:
            online = bool(json.loads(await request.read())["online"])
        except Exception:
            return state.json_response({"error": "pedido inválido"}, 400)
        for s in state.streams.values():
            req = s["requests"].get(request.match_info["rid"])
            if req is not None:
                req["online"] = online
                await changed()
                return state.json_response(req)
        return state.json_response({"error": "pedido não encontrado"}, 404)

    app.router.add_get("/c/{id}", page)
    app.router.add_get("/viewer/livekit-client.js", lk_client)
    app.router.add_post("/api/viewer/{id}/join", join)
    app.router.add_get("/api/viewer/{id}/requests/{rid}", get_request)
    app.router.add_post("/api/viewer/{id}/requests/{rid}/signal", viewer_signal)
    app.router.add_get("/api/viewer/{id}/requests/{rid}/signals", host_signals)
    app.router.add_post("/_control/viewers/{rid}", post_report)
    app.router.add_get("/_control/viewers/{rid}", get_report)
    app.router.add_post("/_control/viewers/{rid}/online", set_online)
