"""Control API of the test server (JSON over HTTP under /_control/), described in README.md."""

import asyncio
import json
import time

from aiohttp import web

import media
import tokens

MAX_WAIT = 60.0


def register(app, server, srv):
    pb = srv.pb

    def reply(obj, status=200):
        return web.Response(status=status, body=json.dumps(obj, ensure_ascii=False).encode(),
                            content_type="application/json")

    class Fail(Exception):
        def __init__(self, status, text):
            super().__init__(text)
            self.status = status

    async def body_of(request):
        try:
            data = json.loads(await request.read() or b"{}")
        except (ValueError, UnicodeDecodeError):
            raise Fail(400, "body is not JSON")
        if not isinstance(data, dict):
            raise Fail(400, "body must be a JSON object")
        return data

    def text_field(data, name, required=True, default=""):
        value = data.get(name, None)
        if value is None:
            if required:
                raise Fail(400, f"{name} is required")
            return default
        if not isinstance(value, str) or (required and not value):
            raise Fail(400, f"{name} must be a non-empty string")
        return value

    def find_room(name):
        if name:
            room = server.rooms.get(name)
            if room is None:
                raise Fail(404, f"no room {name}")
            return room
        if len(server.rooms) == 1:
            return next(iter(server.rooms.values()))
        raise Fail(404 if not server.rooms else 400, "no room" if not server.rooms else "room is required")

    def find_participant(data, name="identity"):
        identity = text_field(data, name)
        if not data.get("room"):
            rooms = [r for r in server.rooms.values() if identity in r.participants]
            if len(rooms) == 1:
                return rooms[0].participants[identity]
        room = find_room(data.get("room"))
        p = room.participants.get(identity)
        if p is None:
            raise Fail(404, f"no participant {identity} in {room.name}")
        return p

    def handler(fn):
        async def wrapped(request):
            try:
                return await fn(request)
            except Fail as exc:
                return reply({"error": str(exc)}, exc.status)
            except ValueError as exc:
                return reply({"error": str(exc)}, 400)
        return wrapped

    async def listing(request, compute):
        try:
            wait = min(float(request.query.get("wait", "0")), MAX_WAIT)
            count = int(request.query.get("count", "1"))
        except ValueError:
            raise Fail(400, "wait and count must be numbers")
        deadline = time.monotonic() + wait
        while True:
            items = compute()
            if wait <= 0 or len(items) >= count or time.monotonic() >= deadline:
                return reply(items)
            await asyncio.sleep(0.05)

    def all_participants(q):
        rooms = [server.rooms[q["room"]]] if q.get("room") in server.rooms else (
            [] if q.get("room") else list(server.rooms.values()))
        out = []
        for room in rooms:
            for p in room.everyone:
                if q.get("identity") and p.identity != q["identity"]:
                    continue
                out.append(p)
        return out

    @handler
    async def health(request):
        return reply({"ok": True})

    @handler
    async def token(request):
        data = await body_of(request)
        grants = data.get("grants") or {}
        attrs = data.get("attributes") or {}
        if not isinstance(grants, dict) or not isinstance(attrs, dict):
            raise Fail(400, "grants and attributes must be objects")
        ttl = data.get("ttl", 600)
        if not isinstance(ttl, (int, float)):
            raise Fail(400, "ttl must be a number")
        t = tokens.mint(data.get("key") or server.api_key, data.get("secret") or server.api_secret,
                        text_field(data, "identity"), text_field(data, "room"), text_field(data, "name", False),
                        text_field(data, "metadata", False), attrs, int(ttl), grants, data.get("nbf"), data.get("exp"))
        return reply({"token": t})

    @handler
    async def rooms(request):
        return reply([{"name": r.name, "sid": r.sid, "participants": list(r.participants)}
                      for r in server.rooms.values()])

    @handler
    async def participants(request):
        q = request.query
        return await listing(request, lambda: [p.to_json() for p in all_participants(q)])

    @handler
    async def tracks(request):
        q = request.query
        try:
            min_frames = int(q.get("min_frames", "0"))
        except ValueError:
            raise Fail(400, "min_frames must be a number")

        def compute():
            out = []
            for p in all_participants(q):
                for t in p.tracks:
                    if q.get("kind") and t.kind != q["kind"]:
                        continue
                    if q.get("published") in ("1", "true") and not t.published:
                        continue
                    if q.get("published") in ("0", "false") and t.published:
                        continue
                    if t.report.frames < min_frames:
                        continue
                    out.append(t.to_json())
            return out
        return await listing(request, compute)

    @handler
    async def requests(request):
        q = request.query

        def compute():
            return [r for r in server.requests
                    if (not q.get("identity") or r["identity"] == q["identity"])
                    and (not q.get("type") or r["type"] == q["type"])]
        return await listing(request, compute)

    @handler
    async def inject(request):
        data = await body_of(request)
        room_name = data.get("room")
        if not room_name:
            room_name = find_room(None).name
        if not isinstance(room_name, str):
            raise Fail(400, "room must be a string")
        identity = text_field(data, "identity")
        attrs = data.get("attributes") or {}
        if not isinstance(attrs, dict) or not all(isinstance(v, str) for v in attrs.values()):
            raise Fail(400, "attributes must be an object of strings")
        claims = {"metadata": text_field(data, "metadata", False), "attributes": attrs}
        p = await server.join(room_name, identity, text_field(data, "name", False), "injected", claims)
        await server.broadcast(p.room, [p.info()], exclude=p)
        return reply(p.to_json())

    @handler
    async def remove(request):
        data = await body_of(request)
        p = find_participant(data)
        if p.kind != "injected":
            raise Fail(400, "only injected participants are removed here; use leave or drop")
        await server.remove(p, "CLIENT_INITIATED")
        return reply(p.to_json())

    @handler
    async def metadata_mode(request):
        data = await body_of(request)
        mode = data.get("mode")
        if mode not in ("confirm", "refuse", "ignore"):
            raise Fail(400, "mode must be confirm, refuse or ignore")
        reason = data.get("reason", "NOT_ALLOWED")
        srv.enum_value(pb.RequestResponse.Reason, reason, 0)
        server.metadata_mode = {"mode": mode, "reason": reason,
                                "message": text_field(data, "message", False, "attributes refused")}
        return reply(server.metadata_mode)

    @handler
    async def leave(request):
        data = await body_of(request)
        p = find_participant(data)
        reason = srv.enum_value(pb.DisconnectReason, data.get("reason"), pb.UNKNOWN_REASON)
        action = srv.enum_value(pb.LeaveRequest.Action, data.get("action"), pb.LeaveRequest.DISCONNECT)
        can_reconnect = bool(data.get("can_reconnect", False))
        sent = await p.send(leave=pb.LeaveRequest(reason=reason, action=action, can_reconnect=can_reconnect))
        if action == pb.LeaveRequest.DISCONNECT:
            await server.remove(p, srv.enum_name(pb.DisconnectReason, reason))
        return reply({"sent": sent, "participant": p.to_json()})

    @handler
    async def drop(request):
        data = await body_of(request)
        p = find_participant(data)
        how = data.get("how", "abort")
        if how not in ("abort", "close"):
            raise Fail(400, "how must be abort or close")
        ws = p.ws
        if ws is None or ws.closed:
            raise Fail(404, f"{p.identity} has no open WebSocket")
        if data.get("forget"):
            # the server loses the participant: its resume is refused and it has to join again
            p.ws = None
            await server.remove(p, "STATE_MISMATCH")
        if how == "close":
            await asyncio.wait_for(ws.close(code=1001), 5)
        else:
            transport = ws._req.transport if ws._req is not None else None
            if transport is not None:
                transport.abort()
        return reply({"dropped": True})

    @handler
    async def forward(request):
        data = await body_of(request)
        src = find_participant(data, "from")
        dst = find_participant(data, "to")
        if dst.kind != "client" or not dst.connected:
            raise Fail(400, f"{dst.identity} is not a connected client")
        sid = data.get("track")
        track = None
        for t in src.tracks:
            if t.published and t.remote is not None and (t.sid == sid if sid else t.kind == "video"):
                track = t
                break
        if track is None:
            raise Fail(404, "no such published and received track")
        await server.forward(src, track, dst)
        return reply({"track": track.sid, "to": dst.identity})

    @handler
    async def keyframe(request):
        data = await body_of(request)
        p = find_participant(data)
        sid = data.get("track")
        track = next((t for t in p.tracks if t.published and t.receiver is not None
                      and (t.sid == sid if sid else t.kind == "video")), None)
        if track is None:
            raise Fail(404, "no such published and received track")
        count = await server.request_key_frame(track)
        return reply({"track": track.sid, "streams": count})

    @handler
    async def settings(request):
        data = await body_of(request)
        for key in ("ping_interval", "ping_timeout"):
            if key in data:
                if not isinstance(data[key], int) or data[key] < 0:
                    raise Fail(400, f"{key} must be a whole number")
                server.settings[key] = data[key]
        for key in ("notice_interval", "refresh_interval", "track_close_delay"):
            if key in data:
                if not isinstance(data[key], (int, float)) or isinstance(data[key], bool) or data[key] < 0:
                    raise Fail(400, f"{key} must be a number of seconds")
                server.settings[key] = data[key]
        if "ice_servers" in data:
            servers = data["ice_servers"]
            if not isinstance(servers, list) or not all(
                    isinstance(x, dict) and isinstance(x.get("urls"), list) and x["urls"]
                    and all(isinstance(u, str) for u in x["urls"])
                    and all(isinstance(x.get(k, ""), str) for k in ("username", "credential")) for x in servers):
                raise Fail(400, "ice_servers must be a list of {urls: [text…], username?, credential?}")
            server.settings["ice_servers"] = servers
        for key in ("pong", "subscriber_offer"):
            if key in data:
                server.settings[key] = bool(data[key])
        if "read_codes" in data:
            media.READ_CODES = bool(data["read_codes"])
        return reply(dict(server.settings, read_codes=media.READ_CODES))

    @handler
    async def mute(request):
        data = await body_of(request)
        p = find_participant(data)
        sid = data.get("track")
        track = next((t for t in p.tracks if t.published and (t.sid == sid if sid else t.kind == "video")), None)
        if track is None:
            raise Fail(404, "no such published track")
        muted = bool(data.get("muted", True))
        # as a LiveKit server's remote mute: the track is marked at once and the publisher is asked
        track.muted = muted
        p.version += 1
        await server.broadcast(p.room, [p.info()], exclude=p)
        sent = await p.send(mute=pb.MuteTrackRequest(sid=track.sid, muted=muted))
        return reply({"track": track.sid, "muted": muted, "sent": sent})

    r = app.router
    r.add_get("/_control/health", health)
    r.add_post("/_control/token", token)
    r.add_get("/_control/rooms", rooms)
    r.add_get("/_control/participants", participants)
    r.add_get("/_control/tracks", tracks)
    r.add_get("/_control/requests", requests)
    r.add_post("/_control/inject", inject)
    r.add_post("/_control/remove", remove)
    r.add_post("/_control/metadata-mode", metadata_mode)
    r.add_post("/_control/leave", leave)
    r.add_post("/_control/drop", drop)
    r.add_post("/_control/forward", forward)
    r.add_post("/_control/settings", settings)
    r.add_post("/_control/keyframe", keyframe)
    r.add_post("/_control/mute", mute)
