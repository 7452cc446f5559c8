"""The event stream of a live broadcast: GET /api/streams/{id}/events.

Without a script the stream behaves like the service: it checks the bearer token (401) and the stream
(404), sends the join requests as a "requests" event, sends them again whenever they change, relays
queued viewer signals as "signal" events, sends "ended" when the stream ends, and a keep-alive comment
every 15 s.

Tests script whole connections instead. POST /_control/events/{id} with {"connections": [[step, ...], ...]}
queues one list of steps per future connection to that stream id (taken in order, before any check):
  {"status": 401, "json": {...}} or {"status": 404, "text": "..."}  refuse the stream (must come first)
  {"event": "requests", "data": <JSON value or text>}                one event (data as JSON unless a string)
  {"send": "raw text"} or {"send_b64": "..."}                          raw bytes in one piece
  {"chunks": ["ev", "ent: x\\n", ...]}                                 pieces sent separately, 30 ms apart
  {"comments": 20, "every": 0.1}                                        keep-alive comment lines
  {"sleep": 0.5}                                                        pause
  {"delay_head": 3}                                                     (first step) wait before the reply head
  {"stall": true}                                                       send nothing until the client goes
  {"close": true}                                                       end the body cleanly
  {"abort": true}                                                       drop the connection mid-body
A script that runs out of steps ends the body cleanly.
POST /_control/events/{id}/push {"event": ..., "data": ...} queues an event for the unscripted stream.
GET /_control/events/{id} reports {"connections": n, "open": n, "queued": n}.
"""

import asyncio
import base64
import json

from aiohttp import web


def register(app, state):
    data = state.extra.setdefault("events", {"scripts": {}, "pushed": {}, "stats": {}})

    def reset():
        data["scripts"].clear()
        data["pushed"].clear()
        data["stats"].clear()

    state.reset_hooks.append(reset)

    def stats(sid):
        return data["stats"].setdefault(sid, {"connections": 0, "open": 0})

    def encode_data(value):
        return value if isinstance(value, str) else json.dumps(value, ensure_ascii=False)

    def event_bytes(name, value):
        lines = [f"event: {name}"] + [f"data: {line}" for line in encode_data(value).split("\n")]
        return ("\n".join(lines) + "\n\n").encode()

    async def until_gone(request, limit=3600):
        """Sends nothing until the client has closed the connection."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + limit
        while loop.time() < deadline:
            transport = request.transport
            if transport is None or transport.is_closing():
                raise asyncio.CancelledError()
            await asyncio.sleep(0.05)

    async def start(request):
        resp = web.StreamResponse(status=200, headers={"Content-Type": "text/event-stream", "Cache-Control": "no-cache"})
        resp.enable_chunked_encoding()
        await resp.prepare(request)
        return resp

    async def run_script(request, sid, steps):
        if steps and "status" in steps[0]:
            first = steps[0]
            if "json" in first:
                return web.Response(status=int(first["status"]), body=json.dumps(first["json"]).encode(),
                                    content_type="application/json")
            return web.Response(status=int(first["status"]), text=first.get("text", ""))
        if steps and "delay_head" in steps[0]:
            await asyncio.sleep(float(steps[0]["delay_head"]))
            steps = steps[1:]
        resp = await start(request)
        for step in steps:
            if "event" in step:
                await resp.write(event_bytes(step["event"], step.get("data", "")))
            elif "send" in step:
                await resp.write(step["send"].encode())
            elif "send_b64" in step:
                await resp.write(base64.b64decode(step["send_b64"]))
            elif "chunks" in step:
                for piece in step["chunks"]:
                    raw = base64.b64decode(piece["b64"]) if isinstance(piece, dict) else piece.encode()
                    await resp.write(raw)
                    await asyncio.sleep(0.03)
            elif "comments" in step:
                for _ in range(int(step["comments"])):
                    await resp.write(b": keep-alive\n")
                    await asyncio.sleep(float(step.get("every", 1)))
            elif "sleep" in step:
                await asyncio.sleep(float(step["sleep"]))
            elif step.get("stall"):
                await until_gone(request)
            elif step.get("abort"):
                request.transport.close()
                raise asyncio.CancelledError()
            elif step.get("close"):
                break
        await resp.write_eof()
        return resp

    async def live(request, sid):
        state.bearer(request)
        _, s = state.stream(request)
        resp = await start(request)
        pushed = data["pushed"].setdefault(sid, [])
        sent_requests = None
        sent_signals = 0
        loop = asyncio.get_running_loop()
        last_write = loop.time()
        while True:
            if request.transport is None or request.transport.is_closing():
                raise asyncio.CancelledError()
            current = sorted(s["requests"].values(), key=lambda r: r.get("created_at", ""))
            if current != sent_requests:
                await resp.write(event_bytes("requests", {"requests": current}))
                sent_requests = json.loads(json.dumps(current))
                last_write = loop.time()
            viewer_signals = s.setdefault("viewer_signals", [])
            while sent_signals < len(viewer_signals):
                await resp.write(event_bytes("signal", viewer_signals[sent_signals]))
                sent_signals += 1
                last_write = loop.time()
            while pushed:
                event = pushed.pop(0)
                await resp.write(event_bytes(event["event"], event.get("data", "")))
                last_write = loop.time()
            if s["ended"]:
                await resp.write(event_bytes("ended", {"reason": s.get("end_reason", "encerrada pelo anfitrião")}))
                await resp.write_eof()
                return resp
            if loop.time() - last_write >= 15:
                await resp.write(b": keep-alive\n")
                last_write = loop.time()
            async with state.changed:
                try:
                    await asyncio.wait_for(state.changed.wait(), 1.0)
                except asyncio.TimeoutError:
                    pass

    async def events(request):
        sid = request.match_info["id"]
        st = stats(sid)
        st["connections"] += 1
        st["open"] += 1
        try:
            queue = data["scripts"].get(sid)
            if queue:
                return await run_script(request, sid, queue.pop(0))
            return await live(request, sid)
        finally:
            st["open"] -= 1

    async def control_script(request):
        sid = request.match_info["id"]
        body = await request.json()
        data["scripts"].setdefault(sid, []).extend(body.get("connections", []))
        return web.json_response({"ok": True})

    async def control_push(request):
        sid = request.match_info["id"]
        data["pushed"].setdefault(sid, []).append(await request.json())
        async with state.changed:
            state.changed.notify_all()
        return web.json_response({"ok": True})

    async def control_stats(request):
        sid = request.match_info["id"]
        st = dict(stats(sid))
        st["queued"] = len(data["scripts"].get(sid, []))
        return web.json_response(st)

    async def control_join(request):
        """Adds a pending join request to a stream: {"name": ...}; returns it."""
        sid = request.match_info["id"]
        s = state.streams.get(sid)
        if s is None:
            return web.json_response({"error": "transmissão não encontrada"}, status=404)
        body = await request.json()
        rid = body.get("id") or state.next_id("req-")
        req = {"id": rid, "name": body.get("name", "Convidado"), "status": body.get("status", "pending"),
               "created_at": f"2026-01-01T00:00:{state.counter:02d}Z"}
        s["requests"][rid] = req
        async with state.changed:
            state.changed.notify_all()
        return web.json_response(req)

    async def control_viewer_signal(request):
        """Queues a viewer's signal for the host: {"request_id": ..., "data": ...}."""
        sid = request.match_info["id"]
        s = state.streams.get(sid)
        if s is None:
            return web.json_response({"error": "transmissão não encontrada"}, status=404)
        s.setdefault("viewer_signals", []).append(await request.json())
        async with state.changed:
            state.changed.notify_all()
        return web.json_response({"ok": True})

    app.router.add_get("/api/streams/{id}/events", events)
    app.router.add_post("/_control/events/{id}", control_script)
    app.router.add_post("/_control/events/{id}/push", control_push)
    app.router.add_get("/_control/events/{id}", control_stats)
    app.router.add_post("/_control/streams/{id}/join", control_join)
    app.router.add_post("/_control/streams/{id}/viewer-signal", control_viewer_signal)
