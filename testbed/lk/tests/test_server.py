#!/usr/bin/python3
"""testbed/lk against a Python LiveKit client (aiohttp + aiortc): token checks, malformed signalling,
publishing and decoding, attributes, injected participants, leave, lost WebSocket and resume."""

import asyncio
import os
import pathlib
import re
import sys
import tempfile
import time
import unittest

import aiohttp
import aioice.ice

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
sys.path.insert(0, str(HERE))

import harness  # noqa: E402
import lkpeer  # noqa: E402
import media  # noqa: E402
import tokens  # noqa: E402

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

lk = None
pb = None
tmp = None


def setUpModule():
    global lk, pb, tmp
    tmp = tempfile.TemporaryDirectory(prefix="lk-test-")
    pb = harness.load_protocol(tmp.name)
    lk = harness.LkServer(log_path=os.environ.get("LK_TEST_LOG") or pathlib.Path(tmp.name) / "server.log").__enter__()
    issued = []
    mint = lk.token
    lk.token = lambda *a, **kw: issued.append(mint(*a, **kw)) or issued[-1]
    lk.issued = issued


def tearDownModule():
    lk.__exit__(None, None, None)
    log = pathlib.Path(os.environ.get("LK_TEST_LOG") or pathlib.Path(tmp.name) / "server.log")
    text = log.read_text(errors="replace")
    # A token never reaches the log.
    leaked = [t for t in lk.issued if t.split(".")[2] in text]
    tmp.cleanup()
    assert "access_token" not in text and not leaked, "a token reached the server log"


def wait_until(fn, timeout=20, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = fn()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.1)


async def await_until(fn, timeout=20, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = fn()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        await asyncio.sleep(0.1)


async def aget(path):
    return await asyncio.to_thread(lk.get, path)


async def apost(path, body):
    return await asyncio.to_thread(lk.post, path, body)


async def acall(method, path, body=None):
    return await asyncio.to_thread(lk.call, method, path, body)


async def tracks_of(identity, **filters):
    query = "&".join(f"{k}={v}" for k, v in dict(filters, identity=identity).items())
    return await aget(f"/tracks?{query}")


async def first_frame(pc, track, offer_sdp, timeout=20):
    """The first decoded frame of a received video track. A receiver started after the key frame went by
    asks for another (a picture loss indication), as a browser does when it has nothing to decode."""
    ssrc = int(re.search(r"^a=ssrc:(\d+) ", offer_sdp[offer_sdp.index("m=video"):], re.M).group(1))
    receiver = next(t.receiver for t in pc.getTransceivers() if t.kind == "video")
    deadline = time.monotonic() + timeout
    while True:
        try:
            return await asyncio.wait_for(track.recv(), 1)
        except asyncio.TimeoutError:
            if time.monotonic() > deadline:
                raise
            await receiver._send_rtcp_pli(ssrc)


class TokenChecks(unittest.IsolatedAsyncioTestCase):
    async def test_bad_tokens_are_refused_before_the_upgrade(self):
        key, secret = lk.api_key, lk.api_secret
        now = int(time.time())
        cases = {
            "missing": "",
            "garbage": "abc",
            "three garbage parts": "a.b.c",
            "wrong secret": tokens.mint(key, "other-secret", "ana", "sala"),
            "wrong key": tokens.mint("otherkey", secret, "ana", "sala"),
            "expired": tokens.mint(key, secret, "ana", "sala", exp=now - 3600),
            "not yet valid": tokens.mint(key, secret, "ana", "sala", nbf=now + 3600),
            "no room join": tokens.mint(key, secret, "ana", "sala", grants={"roomJoin": False}),
            "no room": tokens.mint(key, secret, "ana", "", grants={"room": ""}),
            "no identity": tokens.mint(key, secret, "", "sala"),
        }
        async with aiohttp.ClientSession() as s:
            for name, token in cases.items():
                with self.subTest(name):
                    with self.assertRaises(aiohttp.WSServerHandshakeError) as err:
                        await s.ws_connect(f"{lk.env['LK_URL_PLAIN']}/rtc?access_token={token}&protocol=16")
                    self.assertEqual(err.exception.status, 401)
                    async with s.get(f"{lk.env['LK_URL_PLAIN'].replace('ws', 'http')}/rtc/validate",
                                     params={"access_token": token}) as r:
                        self.assertEqual(r.status, 401)
            good = tokens.mint(key, secret, "ana", "sala")
            base = lk.env["LK_URL_PLAIN"].replace("ws", "http")
            async with s.get(f"{base}/rtc/validate", params={"access_token": good}) as r:
                self.assertEqual(r.status, 200)
            for path in ("/rtc/v1", "/rtc/v1/validate"):
                async with s.get(base + path, params={"access_token": good}) as r:
                    self.assertEqual(r.status, 404, path)

    async def test_tls_with_the_printed_ca(self):
        peer = lkpeer.Peer(pb, lk.env["LK_URL"], lk.token("tls-ana", room="tls"), lk.env["LK_CA_FILE"])
        try:
            await peer.connect()
            join = await peer.wait_for("join")
            self.assertEqual(join.participant.identity, "tls-ana")
            self.assertEqual(join.room.name, "tls")
            self.assertGreater(join.ping_interval, 0)
            self.assertGreater(join.ping_timeout, join.ping_interval)
            self.assertTrue(join.server_info.version)
        finally:
            await peer.close()
        # Without the CA the certificate is not trusted.
        async with aiohttp.ClientSession() as s:
            with self.assertRaises(aiohttp.ClientConnectorCertificateError):
                await s.ws_connect(f"{lk.env['LK_URL']}/rtc?access_token={lk.token('x')}")


class Permissions(unittest.IsolatedAsyncioTestCase):
    async def test_grants_limit_publishing_and_attributes(self):
        token = await asyncio.to_thread(lk.token, "limited", room="perm",
                                        grants={"canPublish": False, "canUpdateOwnMetadata": False})
        peer = lkpeer.Peer(pb, lk.env["LK_URL_PLAIN"], token)
        try:
            await peer.connect()
            join = await peer.wait_for("join")
            self.assertFalse(join.participant.permission.can_publish)
            await peer.send(add_track=pb.AddTrackRequest(cid="c1", name="v", type=pb.VIDEO))
            refused = await peer.wait_for("request_response", lambda r: r.HasField("add_track"))
            self.assertEqual(refused.reason, pb.RequestResponse.NOT_ALLOWED)
            await peer.send(update_metadata=pb.UpdateParticipantMetadata(request_id=9, attributes={"a": "b"}))
            refused = await peer.wait_for("request_response", lambda r: r.request_id == 9)
            self.assertEqual(refused.reason, pb.RequestResponse.NOT_ALLOWED)
            self.assertEqual((await aget("/participants?identity=limited"))[0]["attributes"], {})
        finally:
            await peer.close()

    async def test_a_second_join_with_the_same_identity_replaces_the_first(self):
        first = lkpeer.Peer(pb, lk.env["LK_URL_PLAIN"], await asyncio.to_thread(lk.token, "twice", room="dup"))
        second = lkpeer.Peer(pb, lk.env["LK_URL_PLAIN"], first.token)
        try:
            await first.connect()
            one = await first.wait_for("join")
            await second.connect()
            two = await second.wait_for("join")
            leave = await first.wait_for("leave")
            self.assertEqual(leave.reason, pb.DUPLICATE_IDENTITY)
            await asyncio.wait_for(first.closed.wait(), 10)
            self.assertNotEqual(one.participant.sid, two.participant.sid)
            present = [p for p in await aget("/participants?identity=twice") if p["state"] == "ACTIVE"]
            self.assertEqual([p["sid"] for p in present], [two.participant.sid])
        finally:
            await first.close()
            await second.close()


class MalformedInput(unittest.IsolatedAsyncioTestCase):
    async def test_bad_frames_are_ignored_and_too_many_close(self):
        peer = lkpeer.Peer(pb, lk.env["LK_URL_PLAIN"], lk.token("junk", room="junk"))
        try:
            await peer.connect()
            await peer.wait_for("join")
            bad = [b"\xff\xff\xff\xff", b"", b"\x98\x06\x01",  # garbage, empty, an unknown field only
                   pb.SignalRequest(offer=pb.SessionDescription(type="offer", sdp="not sdp", id=7)).SerializeToString(),
                   pb.SignalRequest(answer=pb.SessionDescription(type="answer", sdp="v=0", id=3)).SerializeToString(),
                   pb.SignalRequest(trickle=pb.TrickleRequest(candidateInit="{]", target=0)).SerializeToString()]
            for data in bad:
                await peer.send_raw(data)
            await peer.ws.send_str("hello")
            await peer.send(ping=1234)
            pong = await peer.wait_for("pong")
            self.assertEqual(pong, 1234)
            malformed = await aget("/requests?identity=junk&type=malformed&wait=5&count=3")
            self.assertEqual(len(malformed), 3, malformed)
            unknown = await aget("/requests?identity=junk&type=unknown")
            self.assertEqual([u["message"]["field"] for u in unknown], [99])
            for _ in range(25):
                try:
                    await peer.send_raw(b"\x0a\x05broken")
                except ConnectionResetError:
                    break  # the server closed before the last frames were written
            await asyncio.wait_for(peer.closed.wait(), 10)
            # (frames still in flight may turn the close into a reset on the client's side)
            closed = await aget("/requests?identity=junk&type=closed")
            self.assertEqual([c["message"]["code"] for c in closed], [1008])
        finally:
            await peer.close()

    async def test_control_api_refuses_bad_bodies(self):
        cases = [("POST", "/inject", None), ("POST", "/inject", {"identity": 5}), ("POST", "/leave", {"identity": "nobody", "room": "nowhere"}),
                 ("POST", "/metadata-mode", {"mode": "maybe"}), ("POST", "/settings", {"ping_timeout": "x"}),
                 ("GET", "/tracks?wait=x", None)]
        for method, path, body in cases:
            with self.subTest(path=path, body=body):
                status, value = await acall(method, path, body if body is not None else [])
                self.assertIn(status, (400, 404))
                self.assertIn("error", value)


class Pings(unittest.IsolatedAsyncioTestCase):
    async def test_pings_are_answered_and_silence_ends_the_session(self):
        await apost("/settings", {"ping_interval": 1, "ping_timeout": 2})
        peer = lkpeer.Peer(pb, lk.env["LK_URL_PLAIN"], lk.token("quiet", room="quiet"))
        try:
            await peer.connect()
            join = await peer.wait_for("join")
            self.assertEqual((join.ping_interval, join.ping_timeout), (1, 2))
            await peer.send(ping=77)
            self.assertEqual(await peer.wait_for("pong"), 77)
            await peer.send(ping_req=pb.Ping(timestamp=123456789, rtt=5))
            resp = await peer.wait_for("pong_resp")
            self.assertEqual(resp.last_ping_timestamp, 123456789)
            self.assertGreater(resp.timestamp, 0)
            await asyncio.wait_for(peer.closed.wait(), 10)
            self.assertEqual(len(await aget("/requests?identity=quiet&type=ping_timeout")), 1)
            self.assertTrue((await aget("/participants?identity=quiet"))[0]["state"] == "ACTIVE")
        finally:
            await apost("/settings", {"ping_interval": 5, "ping_timeout": 15})
            await peer.close()


class Publishing(unittest.IsolatedAsyncioTestCase):
    async def test_publish_decode_attributes_resume_unpublish_leave(self):
        room = "pub"
        peer = lkpeer.Peer(pb, lk.env["LK_URL_PLAIN"], lk.token("host", room=room, name="Host"))
        try:
            await peer.connect()
            join = await peer.wait_for("join")
            video = lkpeer.Pattern(320, 240)
            audio = lkpeer.Tone()
            published = await peer.publish([
                (video, dict(name="tela", type=pb.VIDEO, source=pb.SCREEN_SHARE, width=320, height=240, codec="h264")),
                (audio, dict(name="audio-da-tela", type=pb.AUDIO, source=pb.SCREEN_SHARE_AUDIO,
                             audio_features=[pb.TF_NO_DTX]))])
            self.assertEqual([t.name for t in published], ["tela", "audio-da-tela"])
            self.assertTrue(all(t.sid.startswith("TR_") for t in published))

            tv = await aget("/tracks?identity=host&kind=video&min_frames=10&wait=20")
            self.assertEqual(len(tv), 1)
            m = tv[0]["media"]
            self.assertEqual((m["width"], m["height"], m["codec"]), (320, 240, "video/H264"))
            self.assertGreaterEqual(m["key_frames"], 1)
            self.assertEqual((tv[0]["source"], tv[0]["name"]), ("SCREEN_SHARE", "tela"))
            ta = await aget("/tracks?identity=host&kind=audio&min_frames=20&wait=20")
            self.assertEqual(len(ta), 1)
            self.assertGreater(ta[0]["media"]["samples"], 0)
            self.assertGreater(ta[0]["media"]["max_level"], 0.1)
            self.assertEqual(ta[0]["media"]["codec"], "audio/opus")
            adds = await aget("/requests?identity=host&type=add_track")
            self.assertEqual(adds[1]["message"]["source"], "SCREEN_SHARE_AUDIO")
            self.assertEqual(adds[1]["message"]["audio_features"], ["TF_NO_DTX"])
            self.assertEqual(adds[0]["message"]["simulcast_codecs"][0]["codec"], "h264")

            # A key-frame request reaches the publisher.
            keys = m["key_frames"]
            asked = await apost("/keyframe", {"identity": "host"})
            self.assertEqual(asked["streams"], 1)
            for _ in range(100):
                if (await tracks_of("host", kind="video"))[0]["media"]["key_frames"] > keys:
                    break
                await asyncio.sleep(0.1)
            else:
                self.fail("no key frame after the request")

            # Injected participants come and go.
            await apost("/inject", {"room": room, "identity": "viewer-1", "name": "Viewer"})
            upd = await peer.wait_for("update", lambda u: any(p.identity == "viewer-1" for p in u.participants))
            self.assertEqual(upd.participants[0].name, "Viewer")
            await apost("/remove", {"room": room, "identity": "viewer-1"})
            await peer.wait_for("update", lambda u: any(
                p.identity == "viewer-1" and p.state == pb.ParticipantInfo.DISCONNECTED for p in u.participants))

            # Attributes: confirmed (echo with a higher version + OK), then refused.
            await peer.send(update_metadata=pb.UpdateParticipantMetadata(request_id=1, attributes={"paused": "host"}))
            resp = await peer.wait_for("request_response", lambda r: r.request_id == 1)
            self.assertEqual(resp.reason, pb.RequestResponse.OK)
            echo = await peer.wait_for("update", lambda u: any(
                p.identity == "host" and p.attributes.get("paused") == "host" for p in u.participants))
            self.assertGreater(echo.participants[0].version, join.participant.version)
            await apost("/metadata-mode", {"mode": "refuse"})
            try:
                await peer.send(update_metadata=pb.UpdateParticipantMetadata(request_id=2, attributes={"paused": ""}))
                resp = await peer.wait_for("request_response", lambda r: r.request_id == 2)
                self.assertEqual(resp.reason, pb.RequestResponse.NOT_ALLOWED)
            finally:
                await apost("/metadata-mode", {"mode": "confirm"})
            self.assertEqual((await aget("/participants?identity=host"))[0]["attributes"], {"paused": "host"})

            # A dropped WebSocket: resume with reconnect=1, ReconnectResponse first, media goes on.
            before = (await tracks_of("host", kind="video"))[0]["media"]["frames"]
            await apost("/drop", {"identity": "host"})
            await asyncio.wait_for(peer.closed.wait(), 10)
            mark = len(peer.messages)
            await peer.connect(f"&reconnect=1&sid={join.participant.sid}")
            await await_until(lambda: len(peer.messages) > mark, what="first message after resume")
            self.assertEqual(peer.messages[mark][0], "reconnect")
            await peer.send(ping=1)
            await peer.wait_for("pong", after=mark)
            after = await aget(f"/tracks?identity=host&kind=video&min_frames={before + 10}&wait=20")
            self.assertEqual(len(after), 1, "frames after resume")
            self.assertEqual((await aget("/participants?identity=host"))[0]["reconnects"], 1)

            # Unpublishing: the section turns inactive.
            for tr in peer.pc.getTransceivers():
                if tr.kind == "audio":
                    tr.direction = "inactive"
            answer = await peer.negotiate()
            # as from a LiveKit server: its receive-only sections name no stream of its own, and it asks for no REMB
            self.assertEqual([line for line in answer.sdp.splitlines()
                              if line.startswith(("a=msid:", "a=ssrc")) or "goog-remb" in line
                              or "abs-send-time" in line], [])
            gone = await aget("/tracks?identity=host&published=0&wait=10&count=1")
            self.assertEqual([t["sid"] for t in gone], [published[1].sid])
            # a LiveKit server does not answer the publisher's own unpublish with track_unpublished
            self.assertNotIn("track_unpublished", [k for k, _ in peer.messages])
            frames_then = (await tracks_of("host", published="0"))[0]["media"]["frames"]

            # Publishing again on the same transceiver gives a new track that decodes on its own.
            tone = lkpeer.Tone()
            for tr in peer.pc.getTransceivers():
                if tr.kind == "audio":
                    tr.sender.replaceTrack(tone)
                    tr.direction = "sendonly"
            await peer.send(add_track=pb.AddTrackRequest(cid=tone.id, name="audio-2", type=pb.AUDIO,
                                                         source=pb.SCREEN_SHARE_AUDIO))
            again = await peer.wait_for("track_published", lambda m: m.cid == tone.id)
            await peer.negotiate()
            fresh = await aget("/tracks?identity=host&kind=audio&published=1&min_frames=20&wait=20")
            self.assertEqual([t["sid"] for t in fresh], [again.track.sid])
            old = (await tracks_of("host", published="0"))[0]
            self.assertLessEqual(old["media"]["frames"], frames_then + 5)

            # A server leave with a reason, then the WebSocket closes.
            await apost("/leave", {"identity": "host", "reason": "ROOM_DELETED"})
            leave = await peer.wait_for("leave")
            self.assertEqual(leave.reason, pb.ROOM_DELETED)
            self.assertEqual(leave.action, pb.LeaveRequest.DISCONNECT)
            await asyncio.wait_for(peer.closed.wait(), 10)
            self.assertEqual((await aget("/participants?identity=host"))[0]["state"], "DISCONNECTED")
        finally:
            await peer.close()

    async def test_a_forgotten_participant_must_join_again(self):
        peer = lkpeer.Peer(pb, lk.env["LK_URL_PLAIN"], lk.token("lost", room="forget"))
        try:
            await peer.connect()
            join = await peer.wait_for("join")
            await apost("/drop", {"identity": "lost", "forget": True})
            await asyncio.wait_for(peer.closed.wait(), 10)
            mark = len(peer.messages)
            await peer.connect(f"&reconnect=1&sid={join.participant.sid}")
            leave = await peer.wait_for("leave", after=mark)
            self.assertEqual((leave.reason, leave.action), (pb.STATE_MISMATCH, pb.LeaveRequest.RECONNECT))
            self.assertEqual(peer.messages[mark][0], "leave")
            await asyncio.wait_for(peer.closed.wait(), 10)
            mark = len(peer.messages)
            await peer.connect()
            again = await peer.wait_for("join", after=mark)
            self.assertNotEqual(again.participant.sid, join.participant.sid)
        finally:
            await peer.close()

    async def test_vp8_when_asked_and_forwarding_to_a_subscriber(self):
        room = "fwd"
        pub = lkpeer.Peer(pb, lk.env["LK_URL_PLAIN"], lk.token("p", room=room))
        sub = lkpeer.Peer(pb, lk.env["LK_URL_PLAIN"], lk.token("s", room=room))
        try:
            await pub.connect()
            await pub.wait_for("join")
            await sub.connect()
            await sub.wait_for("join")
            await pub.publish([(lkpeer.Pattern(160, 120), dict(name="v", type=pb.VIDEO, source=pb.CAMERA,
                                                                width=160, height=120, codec="vp8"))])
            tv = await aget("/tracks?identity=p&min_frames=5&wait=20")
            self.assertEqual(tv[0]["media"]["codec"], "video/VP8")
            from aiortc import RTCPeerConnection, RTCSessionDescription
            sub.pc = RTCPeerConnection()
            got = asyncio.get_running_loop().create_future()
            sub.pc.on("track", lambda t: got.done() or got.set_result(t))

            async def answer(offer):
                await sub.pc.setRemoteDescription(RTCSessionDescription(sdp=offer.sdp, type="offer"))
                await sub.pc.setLocalDescription(await sub.pc.createAnswer())
                await sub.send(answer=pb.SessionDescription(type="answer", sdp=sub.pc.localDescription.sdp,
                                                            id=offer.id))
                # this aiortc peer has the same late-start gap as the server's
                asyncio.ensure_future(media.finish_connect(sub.pc))

            # While the first offer (the server's data channels) is unanswered, the track waits for its answer:
            # one offer at a time, as a LiveKit server negotiates.
            first = await sub.wait_for("offer")
            await apost("/forward", {"from": "p", "to": "s"})
            await asyncio.sleep(1)
            self.assertEqual([m for kind, m in sub.messages if kind == "offer"], [first])
            await answer(first)
            offer = await sub.wait_for("offer", lambda m: "m=video" in m.sdp)
            self.assertEqual(offer.id, first.id + 1)
            await answer(offer)
            track = await asyncio.wait_for(got, 10)
            frame = await first_frame(sub.pc, track, offer.sdp)
            self.assertEqual((frame.width, frame.height), (160, 120))
            self.assertIn(f"|{tv[0]['sid']}", offer.sdp)
        finally:
            await pub.close()
            await sub.close()


    async def test_frame_numbers_are_read_only_when_asked(self):
        room = "codes"
        pub = lkpeer.Peer(pb, lk.env["LK_URL_PLAIN"], lk.token("numerado", room=room))
        try:
            await pub.connect()
            await pub.wait_for("join")
            await pub.publish([(lkpeer.Pattern(480, 270, numbered=True),
                                dict(name="v", type=pb.VIDEO, source=pb.SCREEN_SHARE, width=480, height=270,
                                     codec="h264"))])
            tv = await aget("/tracks?identity=numerado&min_frames=5&wait=20")
            self.assertNotIn("codes", tv[0]["media"])
            settings = await apost("/settings", {"read_codes": True})
            self.assertTrue(settings["read_codes"])
            try:
                first = (await tracks_of("numerado", kind="video"))[0]["media"]["frames"]
                tv = await aget(f"/tracks?identity=numerado&min_frames={first + 10}&wait=20")
                codes = tv[0]["media"]["codes"]
                self.assertGreaterEqual(len(codes), 5)
                numbers = [c[0] for c in codes]
                times = [c[1] for c in codes]
                # Lossy coding must not turn one number into another: they climb, one frame at a time mostly.
                self.assertEqual(numbers, sorted(numbers))
                self.assertEqual(times, sorted(times))
                self.assertLess(numbers[-1] - numbers[0], 3 * len(numbers))
                self.assertLessEqual(abs(times[-1] - time.monotonic()), 5)
            finally:
                await apost("/settings", {"read_codes": False})
        finally:
            await pub.close()


class RoutineMessages(unittest.IsolatedAsyncioTestCase):
    """What a LiveKit server sends besides answers: a subscriber offer at join, connection quality, room
    updates, speakers, token refreshes, a participant update and a subscriber ICE restart after a resume,
    a remote mute."""

    async def test_subscriber_offer_notices_refresh_and_resume(self):
        from aiortc import RTCPeerConnection, RTCSessionDescription
        peer = lkpeer.Peer(pb, lk.env["LK_URL_PLAIN"], lk.token("rotina", room="rotina"))
        sub = RTCPeerConnection()
        try:
            await peer.connect()
            join = await peer.wait_for("join")
            offer = await peer.wait_for("offer")
            self.assertIn("m=application", offer.sdp)
            await sub.setRemoteDescription(RTCSessionDescription(sdp=offer.sdp, type="offer"))
            await sub.setLocalDescription(await sub.createAnswer())
            await peer.send(answer=pb.SessionDescription(type="answer", sdp=sub.localDescription.sdp, id=offer.id))
            await apost("/inject", {"room": "rotina", "identity": "outro"})
            room = await peer.wait_for("room_update", lambda m: m.room.num_participants == 2)
            self.assertEqual(room.room.name, "rotina")
            quality = await peer.wait_for("connection_quality")
            self.assertIn(join.participant.sid, [u.participant_sid for u in quality.updates])
            refresh = await peer.wait_for("refresh_token", timeout=15)
            claims = tokens.verify(refresh, lk.api_key, lk.api_secret)
            self.assertEqual((claims["sub"], claims["video"]["room"]), ("rotina", "rotina"))
            self.assertNotIn("track_unpublished", [k for k, _ in peer.messages])

            # A resume with the refreshed token: reconnect, the room's participants, a subscriber offer
            # that restarts ICE.
            await apost("/drop", {"identity": "rotina"})
            await asyncio.wait_for(peer.closed.wait(), 10)
            peer.token = refresh
            mark = len(peer.messages)
            await peer.connect(f"&reconnect=1&sid={join.participant.sid}")
            await peer.wait_for("reconnect", after=mark)
            update = await peer.wait_for("update", after=mark)
            self.assertEqual({p.identity for p in update.participants}, {"rotina", "outro"})
            restart = await peer.wait_for("offer", after=mark)
            ufrag = lambda sdp: [line for line in sdp.splitlines() if line.startswith("a=ice-ufrag:")][0]
            self.assertNotEqual(ufrag(restart.sdp), ufrag(offer.sdp))
            self.assertEqual((await aget("/participants?identity=rotina"))[0]["token"], "refreshed")
        finally:
            await sub.close()
            await peer.close()

    async def test_remote_mute_and_speakers(self):
        peer = lkpeer.Peer(pb, lk.env["LK_URL_PLAIN"], lk.token("falante", room="falas"))
        try:
            await peer.connect()
            join = await peer.wait_for("join")
            published = await peer.publish([(lkpeer.Tone(), dict(name="voz", type=pb.AUDIO,
                                                                  source=pb.MICROPHONE))])
            speakers = await peer.wait_for("speakers_changed", lambda m: any(s.active for s in m.speakers))
            self.assertEqual([s.sid for s in speakers.speakers if s.active], [join.participant.sid])
            await apost("/mute", {"identity": "falante", "track": published[0].sid, "muted": True})
            mute = await peer.wait_for("mute")
            self.assertEqual((mute.sid, mute.muted), (published[0].sid, True))
            self.assertTrue((await tracks_of("falante"))[0]["muted"])
        finally:
            await peer.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
