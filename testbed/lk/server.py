#!/usr/bin/python3
"""LiveKit-protocol media server for tests (signalling v0 over WebSocket, protobuf, aiortc).

See README.md beside this file for how to start it, what it speaks and its control API."""

import argparse
import asyncio
import importlib
import json
import logging
import os
import pathlib
import secrets
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time

from aiohttp import WSMsgType, web
from aiortc.contrib.media import MediaRelay
from aiortc.sdp import candidate_from_sdp

HERE = pathlib.Path(__file__).resolve().parent
TOP = HERE.parent.parent
sys.path.insert(0, str(HERE))

import media  # noqa: E402
import notices  # noqa: E402
import publisher  # noqa: E402
import subscriber  # noqa: E402
import tokens  # noqa: E402

log = logging.getLogger("lk")

SERVER_VERSION = "1.8.0-testbed"
SERVER_PROTOCOL = 16
RESUME_WINDOW = 30.0  # seconds a participant without WebSocket may resume
MAX_MALFORMED = 20
IDLE_LIMIT = 300  # seconds of silence accepted when pings are not asked for
MAX_FRAME = 1 << 20

pb = None  # the generated livekit_pb2 module
json_format = None


def load_protocol(state_dir):
    global pb, json_format
    proto_dir = TOP / "rtc" / "livekit"
    out = pathlib.Path(state_dir) / "pb"
    out.mkdir(parents=True, exist_ok=True)
    subprocess.run(["protoc", f"-I{proto_dir}", f"--python_out={out}", str(proto_dir / "livekit.proto")], check=True,
                   timeout=60)
    sys.path.insert(0, str(out))
    pb = importlib.import_module("livekit_pb2")
    notices.pb = publisher.pb = subscriber.pb = pb
    json_format = importlib.import_module("google.protobuf.json_format")


def new_sid(prefix):
    return prefix + secrets.token_urlsafe(9).replace("-", "x").replace("_", "y")


def make_certificates(folder):
    """A private CA and a server certificate for localhost and 127.0.0.1 signed by it."""
    folder = pathlib.Path(folder)
    ca_key, ca_pem = folder / "ca.key", folder / "ca.pem"
    key, csr, pem, ext = folder / "server.key", folder / "server.csr", folder / "server.pem", folder / "server.ext"
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run = lambda args: subprocess.run(["openssl"] + args, check=True, timeout=60, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
    run(["req", "-x509"] + ec + ["-keyout", str(ca_key), "-out", str(ca_pem), "-days", "3",
                                 "-subj", "/CN=testbed-lk test CA",
                                 "-addext", "basicConstraints=critical,CA:TRUE",
                                 "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    run(["req"] + ec + ["-keyout", str(key), "-out", str(csr), "-subj", "/CN=localhost"])
    ext.write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                   "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    run(["x509", "-req", "-in", str(csr), "-CA", str(ca_pem), "-CAkey", str(ca_key), "-CAcreateserial",
         "-out", str(pem), "-days", "3", "-extfile", str(ext)])
    return ca_pem, pem, key


def enum_name(enum, value):
    try:
        return enum.Name(value)
    except ValueError:
        return str(value)


def enum_value(enum, value, default):
    """An enum value from its name or number (None → default); raises ValueError."""
    if value is None:
        return default
    if isinstance(value, bool):
        raise ValueError("bad enum value")
    if isinstance(value, int):
        return value
    return enum.Value(str(value))


# ---------------------------------------------------------------- model

class Track:
    def __init__(self, participant, req):
        self.participant = participant
        self.sid = new_sid("TR_")
        self.cid = req.cid
        self.name = req.name
        self.type = req.type
        self.source = req.source
        self.width = req.width
        self.height = req.height
        self.muted = req.muted
        self.kind = "video" if req.type == pb.VIDEO else "audio"
        self.preferred = req.simulcast_codecs[0].codec if len(req.simulcast_codecs) else ""
        self.req = req
        self.mid = None
        self.mime_type = ""
        self.published = True
        self.closing = False  # no longer sent, not yet closed (the setting "track_close_delay")
        self.remote = None  # aiortc RemoteStreamTrack
        self.receiver = None  # its aiortc RTCRtpReceiver
        self.key_requests = 0
        self.relayed = None  # this track's copy of it
        self.report = media.MediaReport(self.kind)
        self.task = None
        self.subscribed = False  # forwarded to someone at least once

    def stop_consumer(self):
        if self.task is not None:
            self.task.cancel()
        if self.relayed is not None:
            self.relayed.stop()

    def info(self):
        t = pb.TrackInfo(sid=self.sid, type=self.type, name=self.name, muted=self.muted, width=self.width,
                         height=self.height, source=self.source, mime_type=self.mime_type, mid=self.mid or "",
                         disable_red=self.req.disable_red, stream=self.req.stream)
        t.audio_features.extend(self.req.audio_features)
        mime = self.mime_type or self.default_mime()
        t.codecs.add(mime_type=mime, mid=self.mid or "", cid=self.cid)
        return t

    def default_mime(self):
        if self.kind == "audio":
            return "audio/opus"
        return {"h264": "video/H264", "vp8": "video/VP8", "vp9": "video/VP9", "av1": "video/AV1"}.get(
            self.preferred.lower(), "video/VP8")

    def to_json(self):
        report = self.report.to_json()
        if not report.get("codec"):
            report["codec"] = self.mime_type
        return {"sid": self.sid, "cid": self.cid, "identity": self.participant.identity,
                "room": self.participant.room.name, "name": self.name, "type": enum_name(pb.TrackType, self.type),
                "source": enum_name(pb.TrackSource, self.source), "mime_type": self.mime_type, "mid": self.mid,
                "muted": self.muted, "published": self.published, "width": self.width, "height": self.height,
                "key_requests": self.key_requests, "media": report}


class Participant:
    def __init__(self, room, identity, name, kind, claims=None, query=None):
        self.room = room
        self.sid = new_sid("PA_")
        self.identity = identity
        self.name = name
        self.kind = kind  # "client" or "injected"
        self.claims = claims or {}
        self.grants = self.claims.get("video", {}) if claims else {}
        self.metadata = self.claims.get("metadata", "") if claims else ""
        self.attributes = dict(self.claims.get("attributes") or {}) if claims else {}
        self.query = query or {}
        self.version = 1
        self.state = "ACTIVE"
        self.joined_at = int(time.time())
        self.ws = None
        self.ws_gen = 0
        self.pub_pc = None
        self.sub_pc = None
        self.pub_lock = asyncio.Lock()
        self.sub_lock = asyncio.Lock()
        self.sub_offer_id = 0
        self.sub_pending = None
        self.sub_restart = False  # the pending offer restarts ICE
        self.sub_renegotiate = False  # an offer is due once the pending one is answered
        self.sub_queued = []  # (publisher, track) forwarded, waiting for the next subscriber offer
        self.sub_answers = 0
        self.sub_channels = []
        self.pending_trickle = {0: [], 1: []}
        self.remote_ufrag = None
        self.tracks = []
        self.queued_tracks = []  # add-track requests waiting for the published track of the same cid to close
        self.reconnects = 0
        self.left_reason = None
        self.ping_interval = 0
        self.ping_timeout = 0
        self.forwards = []
        self.refreshes = 0  # refresh_token messages sent
        self.token = "original"  # the kind of token of the last (re)connection: "original" or "refreshed"

    @property
    def connected(self):
        return self.ws is not None and not self.ws.closed

    def can(self, grant, default):
        value = self.grants.get(grant)
        return default if value is None else bool(value)

    def permission(self):
        return pb.ParticipantPermission(can_subscribe=self.can("canSubscribe", True),
                                        can_publish=self.can("canPublish", True),
                                        can_publish_data=self.can("canPublishData", True),
                                        can_update_metadata=self.can("canUpdateOwnMetadata", False))

    def info(self):
        state = pb.ParticipantInfo.ACTIVE if self.state == "ACTIVE" else pb.ParticipantInfo.DISCONNECTED
        p = pb.ParticipantInfo(sid=self.sid, identity=self.identity, name=self.name, state=state,
                               metadata=self.metadata, joined_at=self.joined_at, joined_at_ms=self.joined_at * 1000,
                               version=self.version, permission=self.permission(),
                               is_publisher=any(t.published for t in self.tracks))
        for k, v in self.attributes.items():
            p.attributes[k] = v
        for t in self.tracks:
            if t.published:
                p.tracks.append(t.info())
        if self.left_reason is not None and self.state != "ACTIVE":
            try:
                p.disconnect_reason = pb.DisconnectReason.Value(self.left_reason)
            except ValueError:
                pass
        return p

    def track(self, sid):
        for t in self.tracks:
            if t.sid == sid:
                return t
        return None

    async def send(self, **fields):
        """Sends one SignalResponse; False when there is no open WebSocket."""
        ws = self.ws
        if ws is None or ws.closed:
            return False
        resp = pb.SignalResponse(**fields)
        try:
            await asyncio.wait_for(ws.send_bytes(resp.SerializeToString()), 10)
            return True
        except Exception as exc:
            log.info("%s: send failed: %s", self.identity, exc)
            return False

    def to_json(self):
        return {"identity": self.identity, "name": self.name, "sid": self.sid, "room": self.room.name,
                "kind": self.kind, "state": self.state, "connected": self.connected, "version": self.version,
                "metadata": self.metadata, "attributes": self.attributes, "query": self.query,
                "reconnects": self.reconnects, "tracks": [t.sid for t in self.tracks], "left_reason": self.left_reason,
                "forwards": self.forwards, "refreshes": self.refreshes, "token": self.token,
                "subscriber_answers": self.sub_answers}


class Room:
    def __init__(self, name):
        self.name = name
        self.sid = new_sid("RM_")
        self.creation_time = int(time.time())
        self.participants = {}  # identity -> Participant (present)
        self.speakers = set()  # sids of the participants last announced as speaking
        self.everyone = []  # every participant that ever joined, in order

    def info(self):
        return pb.Room(sid=self.sid, name=self.name, creation_time=self.creation_time,
                       creation_time_ms=self.creation_time * 1000, num_participants=len(self.participants))


# ---------------------------------------------------------------- server

class Server(publisher.PublisherSide, subscriber.SubscriberSide, notices.Notices):
    def __init__(self, args, api_key, api_secret):
        self.args = args
        self.api_key = api_key
        self.api_secret = api_secret
        self.rooms = {}
        self.requests = []
        self.relay = MediaRelay()
        self.settings = {"pong": True, "ping_interval": args.ping_interval, "ping_timeout": args.ping_timeout,
                         "notice_interval": args.notice_interval, "refresh_interval": args.refresh_interval,
                         "subscriber_offer": not args.no_subscriber_offer, "ice_servers": [],
                         "track_close_delay": 0}
        self.refreshed_tokens = set()
        self.metadata_mode = {"mode": "confirm", "reason": "NOT_ALLOWED", "message": "attributes refused"}
        self.node_id = new_sid("ND_")
        self.tasks = set()

    def spawn(self, coro):
        task = asyncio.ensure_future(coro)
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)
        return task

    def ice_servers(self):
        return [pb.ICEServer(urls=s["urls"], username=s.get("username", ""), credential=s.get("credential", ""))
                for s in self.settings["ice_servers"]]

    def server_info(self):
        return pb.ServerInfo(edition=pb.ServerInfo.Standard, version=SERVER_VERSION, protocol=SERVER_PROTOCOL,
                             node_id=self.node_id)

    def record(self, p, kind, message=None, error=None):
        entry = {"identity": p.identity if p else None, "type": kind, "time": time.time()}
        if error is not None:
            entry["error"] = error
        if message is not None:
            if hasattr(message, "DESCRIPTOR"):
                entry["message"] = json_format.MessageToDict(message, preserving_proto_field_name=True,
                                                             including_default_value_fields=True)
            else:
                entry["message"] = message
        self.requests.append(entry)

    # ---- room membership

    async def broadcast(self, room, infos, exclude=None):
        update = pb.ParticipantUpdate(participants=infos)
        for other in list(room.participants.values()):
            if other is not exclude and other.kind == "client":
                await other.send(update=update)

    async def join(self, room_name, identity, name, kind, claims=None, query=None):
        room = self.rooms.get(room_name)
        if room is None:
            room = self.rooms[room_name] = Room(room_name)
        old = room.participants.get(identity)
        if old is not None:
            if old.kind == "client":
                await old.send(leave=pb.LeaveRequest(reason=pb.DUPLICATE_IDENTITY, action=pb.LeaveRequest.DISCONNECT))
            await self.remove(old, "DUPLICATE_IDENTITY")
        p = Participant(room, identity, name, kind, claims, query)
        room.participants[identity] = p
        room.everyone.append(p)
        self.spawn(self.room_changed(room))
        return p

    async def remove(self, p, reason):
        """The participant leaves its room (others are told); its connections are closed."""
        if p.state != "ACTIVE":
            return
        p.state = "DISCONNECTED"
        p.left_reason = reason
        room = p.room
        if room.participants.get(p.identity) is p:
            del room.participants[p.identity]
        for t in p.tracks:
            t.published = False
        log.info("%s left %s (%s)", p.identity, room.name, reason)
        await self.broadcast(room, [p.info()])
        self.spawn(self.room_changed(room))
        ws = p.ws
        if ws is not None and not ws.closed:
            self.spawn(self.close_ws_later(ws, 1.0))
        self.spawn(self.close_pcs(p))

    async def close_ws_later(self, ws, delay):
        try:
            await asyncio.sleep(delay)
            await asyncio.wait_for(ws.close(code=1000), 5)
        except Exception:
            pass

    async def close_pcs(self, p):
        for t in p.tracks:
            t.stop_consumer()
        for pc in (p.pub_pc, p.sub_pc):
            if pc is not None:
                try:
                    await asyncio.wait_for(pc.close(), 10)
                except Exception as exc:
                    log.info("closing a peer connection: %s", exc)

    async def expire(self, p, gen):
        await asyncio.sleep(RESUME_WINDOW)
        if p.ws_gen == gen and not p.connected and p.state == "ACTIVE":
            await self.remove(p, "CONNECTION_TIMEOUT")

    # ---- HTTP entry points

    def check_token(self, request):
        token = request.query.get("access_token", "")
        if not token:
            auth = request.headers.get("Authorization", "")
            if auth.startswith("Bearer "):
                token = auth[7:]
        return tokens.verify(token, self.api_key, self.api_secret)

    async def validate(self, request):
        try:
            self.check_token(request)
        except tokens.TokenError as exc:
            return web.Response(status=401, text=str(exc))
        return web.Response(text="success")

    async def rtc(self, request):
        try:
            claims = self.check_token(request)
        except tokens.TokenError as exc:
            log.info("signalling refused: %s", exc)
            return web.Response(status=401, text=str(exc))
        query = {k: v for k, v in request.query.items() if k != "access_token"}
        token_kind = "refreshed" if notices.token_hash(request.query.get("access_token", "")) in \
            self.refreshed_tokens else "original"
        room_name = claims["video"]["room"]
        identity = claims["sub"]
        ws = web.WebSocketResponse(max_msg_size=MAX_FRAME, autoping=True)
        await ws.prepare(request)
        if query.get("reconnect") in ("1", "true"):
            room = self.rooms.get(room_name)
            p = room.participants.get(identity) if room else None
            if p is None or p.sid != query.get("sid", p.sid) or p.kind != "client":
                log.info("%s: resume refused, unknown participant", identity)
                self.record(None, "resume_refused", {"identity": identity})
                await ws.send_bytes(pb.SignalResponse(
                    leave=pb.LeaveRequest(reason=pb.STATE_MISMATCH, action=pb.LeaveRequest.RECONNECT,
                                          can_reconnect=True)).SerializeToString())
                await ws.close(code=1000)
                return ws
            old = p.ws
            p.ws = ws
            p.ws_gen += 1
            p.reconnects += 1
            p.query = query
            p.token = token_kind
            if old is not None and not old.closed:
                self.spawn(self.close_ws_later(old, 0))
            log.info("%s resumed in %s", identity, room_name)
            self.record(p, "resumed", {"reconnects": p.reconnects, "token": token_kind})
            await p.send(reconnect=pb.ReconnectResponse(client_configuration=pb.ClientConfiguration(),
                                                        server_info=self.server_info(),
                                                        ice_servers=self.ice_servers()))
            # as a LiveKit server does after a resume: the room's participants, then a subscriber
            # offer that restarts ICE
            infos = [p.info()] + [o.info() for o in p.room.participants.values() if o is not p]
            await p.send(update=pb.ParticipantUpdate(participants=infos))
            self.spawn(self.restart_subscriber(p))
        else:
            name = claims.get("name", "") or ""
            p = await self.join(room_name, identity, name, "client", claims, query)
            p.ws = ws
            p.ws_gen += 1
            p.token = token_kind
            p.ping_interval = int(self.settings["ping_interval"])
            p.ping_timeout = int(self.settings["ping_timeout"])
            room = p.room
            others = [o.info() for o in room.participants.values() if o is not p]
            join = pb.JoinResponse(room=room.info(), participant=p.info(), other_participants=others,
                                   server_version=SERVER_VERSION, subscriber_primary=False,
                                   client_configuration=pb.ClientConfiguration(), ping_timeout=p.ping_timeout,
                                   ping_interval=p.ping_interval, server_info=self.server_info(),
                                   ice_servers=self.ice_servers())
            log.info("%s joined %s (%s)", identity, room_name, p.sid)
            await p.send(join=join)
            await self.broadcast(room, [p.info()], exclude=p)
            if self.settings["subscriber_offer"]:
                self.spawn(self.open_subscriber(p))
        gen = p.ws_gen
        try:
            await self.session(p, ws)
        finally:
            if p.ws is ws:
                if not ws.closed:
                    await ws.close()
                if p.state == "ACTIVE":
                    log.info("%s: signalling connection lost", identity)
                    self.record(p, "signal_lost")
                    self.spawn(self.expire(p, gen))
        return ws

    async def session(self, p, ws):
        malformed = 0
        timeout = p.ping_timeout if p.ping_timeout > 0 else IDLE_LIMIT
        while not ws.closed and p.ws is ws:
            try:
                msg = await ws.receive(timeout=timeout)
            except asyncio.TimeoutError:
                log.info("%s: no message for %s s, closing", p.identity, timeout)
                self.record(p, "ping_timeout")
                await ws.close(code=1001)
                break
            if msg.type in (WSMsgType.CLOSE, WSMsgType.CLOSING, WSMsgType.CLOSED, WSMsgType.ERROR):
                break
            error = None
            kind = None
            req = None
            if msg.type != WSMsgType.BINARY:
                error = "not a binary frame"
            else:
                req = pb.SignalRequest()
                try:
                    req.ParseFromString(msg.data)
                    kind = req.WhichOneof("message")
                    if kind is None and not msg.data:
                        error = "empty message"
                except Exception as exc:
                    error = f"undecodable: {exc}"
                if error is None and kind is None:
                    # well formed, but outside our subset of the protocol
                    number = first_field_number(msg.data)
                    log.info("%s: signalling message %s not handled", p.identity, number)
                    self.record(p, "unknown", {"field": number})
                    continue
            if error is not None:
                malformed += 1
                log.warning("%s: malformed signalling message ignored (%s)", p.identity, error)
                self.record(p, "malformed", error=error)
                if malformed > MAX_MALFORMED:
                    log.warning("%s: too many malformed messages, closing", p.identity)
                    self.record(p, "closed", {"code": 1008})
                    await ws.close(code=1008, message=b"malformed messages")
                    break
                continue
            inner = getattr(req, kind)
            log.debug("%s: %s", p.identity, kind)
            self.record(p, kind, inner)
            try:
                await self.handle(p, kind, inner)
            except Exception as exc:
                malformed += 1
                log.warning("%s: %s message failed: %s", p.identity, kind, exc, exc_info=log.isEnabledFor(logging.DEBUG))
                self.record(p, "failed", {"type": kind}, error=str(exc))

    # ---- signalling messages

    async def handle(self, p, kind, msg):
        if kind == "offer":
            await self.publisher_offer(p, msg)
        elif kind == "answer":
            await self.subscriber_answer(p, msg)
        elif kind == "trickle":
            await self.trickle(p, msg)
        elif kind == "add_track":
            await self.add_track(p, msg)
        elif kind == "mute":
            t = p.track(msg.sid)
            if t is not None:
                t.muted = msg.muted
                p.version += 1
                await self.broadcast(p.room, [p.info()], exclude=p)
        elif kind == "leave":
            reason = enum_name(pb.DisconnectReason, msg.reason)
            await self.remove(p, reason)
            if p.ws is not None:
                await p.ws.close(code=1000)
        elif kind == "ping":
            if self.settings["pong"]:
                await p.send(pong=msg)
        elif kind == "ping_req":
            if self.settings["pong"]:
                await p.send(pong_resp=pb.Pong(last_ping_timestamp=msg.timestamp, timestamp=int(time.time() * 1000)))
        elif kind == "update_metadata":
            await self.update_metadata(p, msg)
        # subscription, track settings, sync state, local track updates: recorded only

    async def add_track(self, p, req):
        if not p.can("canPublish", True):
            await p.send(request_response=pb.RequestResponse(reason=pb.RequestResponse.NOT_ALLOWED,
                                                             message="not allowed to publish", add_track=req))
            return
        if not req.cid:
            await p.send(request_response=pb.RequestResponse(reason=pb.RequestResponse.DUPLICATE_NAME,
                                                             message="track cid missing", add_track=req))
            return
        copy = pb.AddTrackRequest()
        copy.CopyFrom(req)
        if any(t.cid == req.cid and t.published for t in p.tracks) or \
                any(q.cid == req.cid for q in p.queued_tracks):
            # as a LiveKit server: the track is published once the one published with that cid has closed
            p.queued_tracks.append(copy)
            log.info("%s: add track queued (%s)", p.identity, req.cid)
            await p.send(request_response=pb.RequestResponse(reason=pb.RequestResponse.QUEUED, add_track=req))
            return
        await self.publish_track(p, copy)

    async def publish_track(self, p, req):
        t = Track(p, req)
        p.tracks.append(t)
        log.info("%s: add track %s (%s, %s)", p.identity, t.sid, t.kind, t.name)
        await p.send(track_published=pb.TrackPublishedResponse(cid=t.cid, track=t.info()))

    async def publish_queued(self, p, cid):
        """The first request queued behind the closed track of client id `cid`, published now."""
        for req in p.queued_tracks:
            if req.cid == cid:
                p.queued_tracks.remove(req)
                if p.state == "ACTIVE":
                    await self.publish_track(p, req)
                return

    async def trickle(self, p, msg):
        target = 1 if msg.target == pb.SUBSCRIBER else 0
        pc = p.pub_pc if target == 0 else p.sub_pc
        p.pending_trickle[target].append(msg.candidateInit)
        del p.pending_trickle[target][:-200]
        if pc is not None and pc.remoteDescription is not None:
            await self.apply_trickles(p, target)

    async def apply_trickles(self, p, target):
        pc = p.pub_pc if target == 0 else p.sub_pc
        pending, p.pending_trickle[target] = p.pending_trickle[target], []
        for text in pending:
            try:
                init = json.loads(text)
                cand = init.get("candidate", "") if isinstance(init, dict) else ""
                if not cand:
                    continue  # end of candidates
                if cand.startswith("candidate:"):
                    cand = cand[10:]
                c = candidate_from_sdp(cand)
                if not media.is_loopback(c.ip):
                    # only loopback can reach this server; a failed check on another address would
                    # end aioice's checks before the loopback candidate arrives
                    log.debug("%s: candidate off loopback skipped", p.identity)
                    continue
                c.sdpMid = init.get("sdpMid")
                c.sdpMLineIndex = init.get("sdpMLineIndex")
                await pc.addIceCandidate(c)
            except Exception as exc:
                log.info("%s: candidate ignored: %s", p.identity, exc)

    async def update_metadata(self, p, msg):
        mode = self.metadata_mode
        if mode["mode"] == "ignore":
            return
        if mode["mode"] == "refuse" or not p.can("canUpdateOwnMetadata", False):
            reason = enum_value(pb.RequestResponse.Reason, mode.get("reason"), pb.RequestResponse.NOT_ALLOWED)
            if mode["mode"] != "refuse":
                reason = pb.RequestResponse.NOT_ALLOWED
            await p.send(request_response=pb.RequestResponse(request_id=msg.request_id, reason=reason,
                                                             message=mode.get("message") or "not allowed",
                                                             update_metadata=msg))
            return
        if msg.metadata:
            p.metadata = msg.metadata
        if msg.name:
            p.name = msg.name
        for k, v in msg.attributes.items():
            if v == "":
                p.attributes.pop(k, None)
            else:
                p.attributes[k] = v
        p.version += 1
        await self.broadcast(p.room, [p.info()])
        await p.send(request_response=pb.RequestResponse(request_id=msg.request_id, reason=pb.RequestResponse.OK,
                                                         update_metadata=msg))

    async def request_key_frame(self, track):
        """Sends an RTCP PLI for every stream the track's receiver has seen; their number."""
        receiver = track.receiver
        streams = list(getattr(receiver, "_RTCRtpReceiver__remote_streams", {}).keys()) if receiver else []
        for ssrc in streams:
            await receiver._send_rtcp_pli(ssrc)
        track.key_requests += 1
        return len(streams)


def first_field_number(data):
    """The field number of a protobuf message's first field (a varint key), or None."""
    key = 0
    for i, byte in enumerate(data[:10]):
        key |= (byte & 0x7F) << (7 * i)
        if not byte & 0x80:
            return key >> 3
    return None


# ---------------------------------------------------------------- start-up

async def serve(args, api_key, api_secret, state_dir):
    import control

    server = Server(args, api_key, api_secret)

    @web.middleware
    async def trace(request, handler):
        # the path only: the query may carry a token
        log.debug("%s %s", request.method, request.path)
        try:
            resp = await handler(request)
        except web.HTTPException as exc:
            resp = exc
        # browsers' clients call the validate endpoints from other origins
        if not isinstance(resp, web.WebSocketResponse):
            resp.headers["Access-Control-Allow-Origin"] = "*"
        return resp

    app = web.Application(client_max_size=1 << 20, middlewares=[trace])
    app.router.add_get("/rtc", server.rtc)
    app.router.add_get("/rtc/validate", server.validate)
    app.router.add_get("/rtc/v1", lambda r: web.Response(status=404, text="not found"))
    app.router.add_get("/rtc/v1/validate", lambda r: web.Response(status=404, text="not found"))
    control.register(app, server, sys.modules[__name__])

    ca, pem, key = make_certificates(state_dir)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(str(pem), str(key))

    runner = web.AppRunner(app, access_log=None, handle_signals=False)
    await runner.setup()
    tls_site = web.TCPSite(runner, "127.0.0.1", args.port, ssl_context=ctx, shutdown_timeout=2)
    plain_site = web.TCPSite(runner, "127.0.0.1", args.plain_port, shutdown_timeout=2)
    await tls_site.start()
    await plain_site.start()
    tls_port = tls_site._server.sockets[0].getsockname()[1]
    plain_port = plain_site._server.sockets[0].getsockname()[1]

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_signal_handler(signal.SIGINT, stop.set)
    if args.exit_on_stdin_eof:
        fd = sys.stdin.fileno()
        os.set_blocking(fd, False)

        def readable():
            try:
                data = os.read(fd, 4096)
            except BlockingIOError:
                return
            except OSError:
                data = b""
            if not data:
                loop.remove_reader(fd)
                stop.set()

        loop.add_reader(fd, readable)

    out = [f"LK_URL=wss://localhost:{tls_port}", f"LK_URL_PLAIN=ws://127.0.0.1:{plain_port}",
           f"LK_CONTROL=http://127.0.0.1:{plain_port}/_control", f"LK_CA_FILE={ca}", f"LK_API_KEY={api_key}"]
    if args.print_secret:
        out.append(f"LK_API_SECRET={api_secret}")
    out.append("LK_READY=1")
    sys.stdout.write("\n".join(out) + "\n")
    sys.stdout.flush()
    log.info("listening: wss %d, ws/control %d", tls_port, plain_port)
    server.spawn(server.notice_loop())

    await stop.wait()
    log.info("stopping")
    for room in server.rooms.values():
        for p in list(room.participants.values()):
            if p.ws is not None and not p.ws.closed:
                try:
                    await asyncio.wait_for(p.ws.close(code=1001), 2)
                except Exception:
                    pass
            await server.close_pcs(p)
    for task in list(server.tasks):
        task.cancel()
    await runner.cleanup()


def main():
    ap = argparse.ArgumentParser(description="LiveKit-protocol test server")
    ap.add_argument("--api-key", default="devkey")
    ap.add_argument("--api-secret", default=None, help="or LK_API_SECRET; random (and printed) when absent")
    ap.add_argument("--port", type=int, default=0, help="wss port (0: ephemeral)")
    ap.add_argument("--plain-port", type=int, default=0, help="ws and control port (0: ephemeral)")
    ap.add_argument("--state-dir", default=None)
    ap.add_argument("--ping-interval", type=int, default=5)
    ap.add_argument("--ping-timeout", type=int, default=15)
    ap.add_argument("--notice-interval", type=float, default=2.0,
                    help="seconds between connection-quality and speaker notices")
    ap.add_argument("--refresh-interval", type=float, default=5.0, help="seconds between token refreshes (0: none)")
    ap.add_argument("--no-subscriber-offer", action="store_true",
                    help="no subscriber offer right after a join")
    ap.add_argument("--exit-on-stdin-eof", action="store_true")
    ap.add_argument("--log-level", default=os.environ.get("LK_LOG", "info"))
    args = ap.parse_args()

    logging.basicConfig(level=getattr(logging, args.log_level.upper(), logging.INFO), stream=sys.stderr,
                        format="%(asctime)s lk %(levelname)s %(name)s: %(message)s")
    media_level = os.environ.get("LK_MEDIA_LOG", "warning").upper()
    for noisy in ("aiortc", "aioice"):
        logging.getLogger(noisy).setLevel(getattr(logging, media_level, logging.WARNING))
    logging.getLogger("aiohttp.access").setLevel(logging.WARNING)
    api_secret = args.api_secret or os.environ.get("LK_API_SECRET")
    args.print_secret = not api_secret
    if not api_secret:
        api_secret = secrets.token_urlsafe(24)
    temp = args.state_dir is None
    state_dir = tempfile.mkdtemp(prefix="testbed-lk-") if temp else args.state_dir
    os.makedirs(state_dir, exist_ok=True)
    try:
        load_protocol(state_dir)
        media.loopback_only()
        asyncio.run(serve(args, args.api_key, api_secret, state_dir))
    finally:
        if temp:
            shutil.rmtree(state_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
