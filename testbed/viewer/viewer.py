#!/usr/bin/python3
"""WebRTC viewer for tests: offers to receive video (and sound), decodes what arrives and reports it.

Talks JSON lines: it prints {"type": "offer", "sdp": ...} and reads {"type": "answer", "sdp": ...} on
standard input; later commands on standard input:
  {"cmd": "pli"}     asks the sender for a key frame (RTCP PLI)
  {"cmd": "report"}  prints {"type": "report", ...} with what was received so far
  {"cmd": "quit"}
With --record-nals the report lists the SHA-1 of every NAL unit handed to the H.264 decoder, in order
("nals"), so a test can compare the depacketised bitstream with what the sender encoded. With --no-decode the
access units are counted as they reach the decoder and not decoded ("frames", "key_frames"): a viewer
that costs little CPU, for benchmarks of the sender. With --estado the
viewer opens the data channel "estado" (as the viewer page does) and reports its text messages ("estado").
Pictures may carry a frame number in their top row (see picture_code.cpp): 24 bits and one parity bit as
16x16 blocks, white for 1 and black for 0; the viewer reads it back with the time each picture was decoded.
Run with /usr/bin/python3 (Debian's python3-aiortc).
"""
import argparse
import asyncio
import hashlib
import json
import sys
import time

import aioice.ice
from aiortc import RTCConfiguration, RTCPeerConnection, RTCRtpSender, RTCSessionDescription

CODE_BITS = 24
BLOCK = 16


def loopback_only():
    # aioice leaves 127.0.0.1 out of its host candidates.
    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


def split_nals(data):
    """The NAL units of an Annex-B buffer (start codes and trailing zero bytes removed)."""
    starts = []
    i = 0
    n = len(data)
    while i + 2 < n:
        if data[i] == 0 and data[i + 1] == 0 and data[i + 2] == 1:
            starts.append(i + 3)
            i += 3
        else:
            i += 1
    nals = []
    for k, start in enumerate(starts):
        end = starts[k + 1] - 3 if k + 1 < len(starts) else n
        nal = data[start:end].rstrip(b"\x00")
        if nal:
            nals.append(nal)
    return nals


RECORDED_NALS = []


def record_nals():
    """Wraps aiortc's H.264 decoder so every depacketised access unit is recorded first."""
    from aiortc.codecs import h264

    original = h264.H264Decoder.decode

    def decode(self, encoded_frame):
        for nal in split_nals(bytes(encoded_frame.data)):
            RECORDED_NALS.append(hashlib.sha1(nal).hexdigest())
        return original(self, encoded_frame)

    h264.H264Decoder.decode = decode


UNDECODED = {"frames": 0, "key_frames": 0}


def skip_decoding():
    """Replaces aiortc's H.264 decoder with a counter of the access units it would decode."""
    from aiortc.codecs import h264

    def decode(self, encoded_frame):
        UNDECODED["frames"] += 1
        data = bytes(encoded_frame.data)
        at = data.find(b"\x00\x00\x01")
        while at >= 0 and at + 3 < len(data):
            if data[at + 3] & 0x1F == 5:
                UNDECODED["key_frames"] += 1
                break
            at = data.find(b"\x00\x00\x01", at + 3)
        return []

    h264.H264Decoder.decode = decode


def read_code(frame):
    """The frame number in the picture's top row, or None."""
    if frame.width < (CODE_BITS + 1) * BLOCK or frame.height < BLOCK:
        return None
    plane = frame.to_ndarray(format="gray")
    value = 0
    ones = 0
    for i in range(CODE_BITS + 1):
        block = plane[4:BLOCK - 4, i * BLOCK + 4:(i + 1) * BLOCK - 4]
        mean = float(block.mean())
        if 80 < mean < 170:
            return None  # neither white nor black: not one of our pictures
        bit = 1 if mean >= 128 else 0
        ones += bit
        if i < CODE_BITS:
            value |= bit << i
    if ones % 2 != 0:
        return None
    return value


class Viewer:
    def __init__(self, args):
        self.args = args
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        self.frames = 0
        self.key_frames = 0
        self.sizes = {}
        self.codes = []
        self.times = []
        self.audio_samples = 0
        self.audio_rate = 0
        self.audio_channels = 0
        self.audio_peak = 0
        self.state = "new"
        self.video_receiver = None
        self.codec = ""
        self.audio_codec = ""
        self.estado = []

    def emit(self, message):
        sys.stdout.write(json.dumps(message) + "\n")
        sys.stdout.flush()

    async def consume_video(self, track):
        while True:
            try:
                frame = await track.recv()
            except Exception:
                return
            now = time.monotonic()
            self.frames += 1
            if getattr(frame, "key_frame", False):
                self.key_frames += 1
            size = f"{frame.width}x{frame.height}"
            self.sizes[size] = self.sizes.get(size, 0) + 1
            if self.args.read_codes:
                code = read_code(frame)
                if code is not None:
                    self.codes.append(code)
                    self.times.append(now)

    async def consume_audio(self, track):
        while True:
            try:
                frame = await track.recv()
            except Exception:
                return
            self.audio_samples += frame.samples
            self.audio_rate = frame.sample_rate
            self.audio_channels = len(frame.layout.channels)
            if self.args.measure_audio:
                data = frame.to_ndarray()
                self.audio_peak = max(self.audio_peak, int(abs(data).max()) if data.size else 0)

    def report(self):
        return {
            "type": "report",
            "state": self.state,
            "codec": self.codec,
            "audio_codec": self.audio_codec,
            "frames": UNDECODED["frames"] if self.args.no_decode else self.frames,
            "key_frames": UNDECODED["key_frames"] if self.args.no_decode else self.key_frames,
            "sizes": self.sizes,
            "codes": self.codes,
            "times": self.times,
            "audio_samples": self.audio_samples,
            "audio_rate": self.audio_rate,
            "audio_channels": self.audio_channels,
            "audio_peak": self.audio_peak,
            "nals": list(RECORDED_NALS),
            "estado": list(self.estado),
        }

    async def send_pli(self):
        receiver = self.video_receiver
        if receiver is None:
            return False
        ssrcs = [s.source for s in receiver.getSynchronizationSources()]
        for ssrc in ssrcs:
            await receiver._send_rtcp_pli(ssrc)
        return bool(ssrcs)

    async def run(self):
        pc = self.pc
        video = pc.addTransceiver("video", direction="recvonly")
        self.video_receiver = video.receiver
        caps = RTCRtpSender.getCapabilities("video").codecs
        first = self.args.codec.lower()
        if first != "any":
            preferred = [c for c in caps if c.mimeType.lower() == "video/" + first]
            others = [c for c in caps if c.mimeType.lower() != "video/" + first and c.mimeType.lower() != "video/rtx"]
            rtx = [c for c in caps if c.mimeType.lower() == "video/rtx"]
            video.setCodecPreferences(preferred + ([] if self.args.only else others) + rtx)
        if self.args.audio:
            pc.addTransceiver("audio", direction="recvonly")
        if self.args.estado:
            channel = pc.createDataChannel("estado")

            @channel.on("message")
            def on_message(message):
                if isinstance(message, str):
                    self.estado.append(message)

        tasks = []

        @pc.on("track")
        def on_track(track):
            if track.kind == "video":
                tasks.append(asyncio.ensure_future(self.consume_video(track)))
            else:
                tasks.append(asyncio.ensure_future(self.consume_audio(track)))

        @pc.on("connectionstatechange")
        def on_state():
            self.state = pc.connectionState
            self.emit({"type": "state", "state": pc.connectionState})

        await pc.setLocalDescription(await pc.createOffer())
        self.emit({"type": "offer", "sdp": pc.localDescription.sdp})

        loop = asyncio.get_running_loop()
        reader = asyncio.StreamReader()
        await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
        while True:
            line = await reader.readline()
            if not line:
                break
            message = json.loads(line)
            if message.get("type") == "answer":
                await pc.setRemoteDescription(RTCSessionDescription(sdp=message["sdp"], type="answer"))
                self.codec = self.negotiated_codec(message["sdp"])
                self.audio_codec = self.negotiated_codec(message["sdp"], "audio")
                self.emit({"type": "answered", "codec": self.codec, "audio_codec": self.audio_codec})
            elif message.get("cmd") == "pli":
                sent = await self.send_pli()
                self.emit({"type": "pli", "sent": sent})
            elif message.get("cmd") == "report":
                self.emit(self.report())
            elif message.get("cmd") == "quit":
                break
        for t in tasks:
            t.cancel()
        await pc.close()

    @staticmethod
    def negotiated_codec(sdp, kind="video"):
        """The first codec of the answer's first section of that kind."""
        lines = sdp.splitlines()
        pt = None
        for line in lines:
            if line.startswith("m=" + kind):
                parts = line.split()
                pt = parts[3] if len(parts) > 3 else None
                break
        for line in lines:
            if pt and line.startswith(f"a=rtpmap:{pt} "):
                return line.split(" ", 1)[1].split("/")[0]
        return ""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--codec", default="h264", help="video codec to put first: h264, vp8 or any")
    parser.add_argument("--only", action="store_true", help="offer only that video codec")
    parser.add_argument("--audio", action="store_true", help="also receive sound")
    parser.add_argument("--read-codes", action="store_true", help="read frame numbers from the pictures")
    parser.add_argument("--measure-audio", action="store_true", help="track the loudest sample")
    parser.add_argument("--loopback", action="store_true", help="offer 127.0.0.1 as host candidate")
    parser.add_argument("--record-nals", action="store_true", help="record the NAL units given to the decoder")
    parser.add_argument("--no-decode", action="store_true", help="count H.264 access units instead of decoding")
    parser.add_argument("--estado", action="store_true", help="open the data channel \"estado\"")
    args = parser.parse_args()
    if args.loopback:
        loopback_only()
    if args.record_nals:
        record_nals()
    if args.no_decode:
        skip_decoding()
    asyncio.run(Viewer(args).run())


if __name__ == "__main__":
    main()
