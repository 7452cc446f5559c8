"""A small LiveKit v0 signalling client with an aiortc publisher, for testbed/lk's own tests."""

import asyncio
import fractions
import math
import ssl
import time

import aiohttp
import numpy
from av import AudioFrame, VideoFrame
from aiortc import RTCPeerConnection, RTCConfiguration, RTCSessionDescription
from aiortc.codecs import HEADER_EXTENSIONS
from aiortc.mediastreams import MediaStreamTrack

# aiortc gives audio and video extensions the same ids, which clash on a bundled transport.
for _ext in HEADER_EXTENSIONS["audio"]:
    if _ext.uri.endswith("ssrc-audio-level"):
        _ext.id = 3


class Pattern(MediaStreamTrack):
    kind = "video"

    def __init__(self, width, height, fps=15, numbered=False):
        super().__init__()
        self.width, self.height, self.fps = width, height, fps
        self.numbered = numbered
        self.n = 0
        self.start = None

    async def recv(self):
        if self.start is None:
            self.start = time.monotonic()
        self.n += 1
        wait = self.start + self.n / self.fps - time.monotonic()
        if wait > 0:
            await asyncio.sleep(wait)
        img = numpy.zeros((self.height, self.width, 3), numpy.uint8)
        img[:, :, 1] = (self.n * 8) % 256
        img[: self.height // 2, : self.width // 2, 0] = 200
        if self.numbered:
            # The frame number in the top row: 24 bits and an even-parity bit as 16x16 blocks, white = 1.
            bits = [(self.n >> i) & 1 for i in range(24)]
            bits.append(sum(bits) % 2)
            for i, bit in enumerate(bits):
                img[:16, i * 16:(i + 1) * 16, :] = 255 if bit else 0
        frame = VideoFrame.from_ndarray(img, format="bgr24")
        frame.pts = self.n * 3000
        frame.time_base = fractions.Fraction(1, 90000)
        return frame


class Tone(MediaStreamTrack):
    kind = "audio"

    def __init__(self):
        super().__init__()
        self.n = 0
        self.start = None

    async def recv(self):
        if self.start is None:
            self.start = time.monotonic()
        samples = 960
        wait = self.start + self.n * samples / 48000 - time.monotonic()
        if wait > 0:
            await asyncio.sleep(wait)
        t = (numpy.arange(samples) + self.n * samples) / 48000.0
        data = (numpy.sin(2 * math.pi * 440 * t) * 12000).astype(numpy.int16).reshape(1, -1)
        frame = AudioFrame.from_ndarray(data, format="s16", layout="mono")
        frame.sample_rate = 48000
        frame.pts = self.n * samples
        frame.time_base = fractions.Fraction(1, 48000)
        self.n += 1
        return frame


class Peer:
    """Connects to testbed/lk; `messages` collects every SignalResponse (as (kind, message))."""

    def __init__(self, pb, url, token, ca_file=None):
        self.pb = pb
        self.url = url
        self.token = token
        self.ca_file = ca_file
        self.session = None
        self.ws = None
        self.messages = []
        self.arrived = asyncio.Condition()
        self.reader = None
        self.pc = None
        self.offer_id = 0
        self.join = None
        self.closed = asyncio.Event()

    async def connect(self, extra=""):
        self.session = self.session or aiohttp.ClientSession()
        ctx = ssl.create_default_context(cafile=self.ca_file) if self.url.startswith("wss") else None
        self.closed.clear()
        self.ws = await self.session.ws_connect(
            f"{self.url}/rtc?access_token={self.token}&auto_subscribe=0&adaptive_stream=0&protocol=16&sdk=python{extra}",
            ssl=ctx, timeout=10, autoping=True)
        self.reader = asyncio.ensure_future(self._read(self.ws))

    async def _read(self, ws):
        async for msg in ws:
            if msg.type == aiohttp.WSMsgType.BINARY:
                r = self.pb.SignalResponse()
                r.ParseFromString(msg.data)
                kind = r.WhichOneof("message")
                async with self.arrived:
                    self.messages.append((kind, getattr(r, kind)))
                    self.arrived.notify_all()
                if kind == "trickle" and self.pc is not None:
                    pass  # candidates also come inside the answer
        self.closed.set()
        async with self.arrived:
            self.arrived.notify_all()

    async def wait_for(self, kind, pred=lambda m: True, timeout=15, after=0):
        deadline = time.monotonic() + timeout
        async with self.arrived:
            while True:
                for i, (k, m) in enumerate(self.messages):
                    if i >= after and k == kind and pred(m):
                        return m
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no {kind} message")
                try:
                    await asyncio.wait_for(self.arrived.wait(), left)
                except asyncio.TimeoutError:
                    pass

    async def send(self, **fields):
        await self.ws.send_bytes(self.pb.SignalRequest(**fields).SerializeToString())

    async def send_raw(self, data):
        await self.ws.send_bytes(data)

    async def publish(self, tracks):
        """tracks: list of (MediaStreamTrack, AddTrackRequest fields); negotiates once."""
        pb = self.pb
        if self.pc is None:
            self.pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        published = []
        for track, fields in tracks:
            self.pc.addTransceiver(track, direction="sendonly")
            cid = track.id
            codec = fields.pop("codec", None)
            req = pb.AddTrackRequest(cid=cid, **fields)
            if codec:
                req.simulcast_codecs.add(codec=codec, cid=cid)
            await self.send(add_track=req)
            resp = await self.wait_for("track_published", lambda m, c=cid: m.cid == c)
            published.append(resp.track)
        await self.negotiate()
        return published

    async def negotiate(self, ice_restart=False):
        offer = await self.pc.createOffer()
        await self.pc.setLocalDescription(offer)
        self.offer_id += 1
        oid = self.offer_id
        mark = len(self.messages)
        await self.send(offer=self.pb.SessionDescription(type="offer", sdp=self.pc.localDescription.sdp, id=oid))
        answer = await self.wait_for("answer", lambda m: m.id == oid, after=mark)
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp=answer.sdp, type="answer"))
        return answer

    async def close(self):
        if self.ws is not None:
            await self.ws.close()
        if self.reader is not None:
            try:
                await asyncio.wait_for(self.reader, 5)
            except Exception:
                pass
        if self.pc is not None:
            await self.pc.close()
        if self.session is not None:
            await self.session.close()
