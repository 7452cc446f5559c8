"""WebRTC side of the test server (aiortc): answering publishers, decoding what they send,
offering forwarded tracks to subscribers."""

import asyncio
import ipaddress
import logging
import re
import secrets
import struct
import threading
import time
from collections import deque

import aioice.ice
import aiortc.rtcrtpreceiver as rtcrtpreceiver
import aiortc.rtp as aiortc_rtp
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.codecs import get_decoder
from aiortc.mediastreams import MediaStreamError

log = logging.getLogger("lk.media")


def loopback_only():
    # aioice leaves 127.0.0.1 out of its host candidates.
    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


# ---------------------------------------------------------------- encoded-frame statistics

class EncodedStats:
    def __init__(self):
        self.lock = threading.Lock()
        self.encoded = 0
        self.key = 0
        self.codec = ""
        self.errors = 0


def is_key_frame(codec_name, data):
    if not data:
        return False
    name = codec_name.lower()
    if name == "vp8":
        return (data[0] & 1) == 0
    if name == "h264":
        # Annex B after depayloading: look for an IDR slice.
        i = 0
        n = len(data)
        while True:
            i = data.find(b"\x00\x00\x01", i)
            if i < 0 or i + 3 >= n:
                return False
            if data[i + 3] & 0x1F == 5:
                return True
            i += 3
    return False


def decoder_worker(loop, input_q, output_q):
    """aiortc's decoder thread, counting encoded and key frames and surviving decoder errors."""
    stats = EncodedStats()
    output_q.dc_encoded = stats
    codec_name = None
    decoder = None
    while True:
        task = input_q.get()
        if task is None:
            asyncio.run_coroutine_threadsafe(output_q.put(None), loop)
            break
        codec, encoded_frame = task
        if codec.name != codec_name:
            decoder = get_decoder(codec)
            codec_name = codec.name
        with stats.lock:
            stats.codec = codec.mimeType
            stats.encoded += 1
            if codec.mimeType.lower().startswith("video/") and is_key_frame(codec.name, encoded_frame.data):
                stats.key += 1
        try:
            frames = decoder.decode(encoded_frame)
        except Exception as exc:  # a broken frame must not end the track
            with stats.lock:
                stats.errors += 1
            log.warning("decoder error (%s): %s", codec.name, exc)
            continue
        for frame in frames:
            asyncio.run_coroutine_threadsafe(output_q.put(frame), loop)


rtcrtpreceiver.decoder_worker = decoder_worker


def _tolerant_extensions(get):
    # aiortc ends the whole transport on one badly formed header extension; drop the extensions instead.
    def wrapped(self, extension_profile, extension_value):
        try:
            return get(self, extension_profile, extension_value)
        except struct.error:
            return aiortc_rtp.HeaderExtensions()
    return wrapped


aiortc_rtp.HeaderExtensionsMap.get = _tolerant_extensions(aiortc_rtp.HeaderExtensionsMap.get)


def _ignoring_bye(handle):
    # aiortc ends the received track on an RTCP BYE; a LiveKit server keeps a published track until the
    # publisher's offer stops sending it (libwebrtc sends a BYE when a sender pauses, as around an ICE restart).
    async def wrapped(self, packet):
        if isinstance(packet, aiortc_rtp.RtcpByePacket):
            return
        return await handle(self, packet)
    return wrapped


rtcrtpreceiver.RTCRtpReceiver._handle_rtcp_packet = _ignoring_bye(rtcrtpreceiver.RTCRtpReceiver._handle_rtcp_packet)


# Set through the control API's settings ("read_codes"): video reports then list the frame number each
# decoded picture carries in its top row, with the monotonic time it was decoded.
READ_CODES = False
CODE_BITS = 24
CODE_BLOCK = 16


def read_code(frame):
    """The frame number in the picture's top row (24 bits and a parity bit as 16x16 blocks, white = 1), or None."""
    if frame.width < (CODE_BITS + 1) * CODE_BLOCK or frame.height < CODE_BLOCK:
        return None
    try:
        import numpy
        if frame.format.name in ("yuv420p", "yuvj420p", "nv12"):
            plane = frame.planes[0]
            rows = numpy.frombuffer(plane, numpy.uint8).reshape(-1, plane.line_size)[:CODE_BLOCK]
        else:
            rows = frame.to_ndarray(format="gray")[:CODE_BLOCK]
    except Exception:
        return None
    value = 0
    ones = 0
    for i in range(CODE_BITS + 1):
        mean = float(rows[4:CODE_BLOCK - 4, i * CODE_BLOCK + 4:(i + 1) * CODE_BLOCK - 4].mean())
        if 80 < mean < 170:
            return None
        bit = 1 if mean >= 128 else 0
        ones += bit
        if i < CODE_BITS:
            value |= bit << i
    return value if ones % 2 == 0 else None


class MediaReport:
    """What was decoded from one published track."""

    def __init__(self, kind):
        self.kind = kind
        self.frames = 0
        self.width = 0
        self.height = 0
        self.samples = 0
        self.sample_rate = 0
        self.channels = 0
        self.max_level = 0.0
        self.peaks = deque()  # (time, peak) of the last second
        self.encoded = None  # EncodedStats
        self.codec = ""
        self.ended = False
        self.last_video = None  # the last decoded picture, probed when asked
        self.recent_audio = deque()  # first-channel sample blocks of the last half second
        self.recent_samples = 0
        self.codes = deque(maxlen=5000)  # [frame number, monotonic decode time]

    def add_video(self, frame):
        self.frames += 1
        self.width = frame.width
        self.height = frame.height
        self.last_video = frame
        if READ_CODES:
            code = read_code(frame)
            if code is not None:
                self.codes.append([code, time.monotonic()])

    def add_audio(self, frame):
        self.frames += 1
        self.samples += frame.samples
        self.sample_rate = frame.sample_rate
        self.channels = len(frame.layout.channels)
        try:
            arr = frame.to_ndarray()
            if arr.dtype.kind == "i":
                peak = float(abs(arr.astype("int32")).max()) / 32768.0 if arr.size else 0.0
            else:
                peak = float(abs(arr).max()) if arr.size else 0.0
            channels = max(1, len(frame.layout.channels))
            first = arr.reshape(-1)[::channels] if frame.format.is_packed else arr[0]
            self.recent_audio.append(first.astype("float64"))
            self.recent_samples += len(first)
            while self.recent_audio and self.recent_samples - len(self.recent_audio[0]) >= frame.sample_rate // 2:
                self.recent_samples -= len(self.recent_audio.popleft())
        except Exception:
            peak = 0.0
        now = time.monotonic()
        self.peaks.append((now, peak))
        while self.peaks and self.peaks[0][0] < now - 1.0:
            self.peaks.popleft()
        self.max_level = max(self.max_level, peak)

    def level(self):
        """Peak of the last second, 0…1."""
        return max((p for _, p in self.peaks), default=0.0)

    def to_json(self):
        codec = self.codec
        if self.encoded is not None and self.encoded.codec:
            codec = self.encoded.codec
        if self.kind == "video":
            out = {"frames": self.frames, "width": self.width, "height": self.height, "codec": codec,
                   "key_frames": 0, "encoded_frames": 0, "decode_errors": 0}
            if self.encoded is not None:
                with self.encoded.lock:
                    out.update(key_frames=self.encoded.key, encoded_frames=self.encoded.encoded,
                               decode_errors=self.encoded.errors)
            out["center_rgb"] = center_rgb(self.last_video)
            if READ_CODES:
                out["codes"] = list(self.codes)
            return out
        level = max((p for _, p in self.peaks), default=0.0)
        return {"frames": self.frames, "samples": self.samples, "sample_rate": self.sample_rate,
                "channels": self.channels, "level": round(level, 4), "max_level": round(self.max_level, 4),
                "codec": codec, "frequency": dominant_frequency(list(self.recent_audio), self.sample_rate)}


def center_rgb(frame):
    """Mean [r, g, b] of the middle ninth of a picture; None without one."""
    if frame is None:
        return None
    try:
        rgb = frame.to_ndarray(format="rgb24")
        h, w = rgb.shape[0], rgb.shape[1]
        box = rgb[h // 3: max(h // 3 + 1, 2 * h // 3), w // 3: max(w // 3 + 1, 2 * w // 3)]
        return [int(round(float(box[:, :, c].mean()))) for c in range(3)]
    except Exception:
        return None


def dominant_frequency(blocks, rate):
    """The strongest frequency (Hz) of the recent first-channel samples; 0 when silent or unknown."""
    try:
        import numpy
        if not blocks or not rate:
            return 0
        x = numpy.concatenate(blocks)
        if len(x) < 256 or not numpy.any(x):
            return 0
        spectrum = numpy.abs(numpy.fft.rfft((x - x.mean()) * numpy.hanning(len(x))))
        return round(float(numpy.argmax(spectrum)) * rate / len(x), 1)
    except Exception:
        return 0


async def consume(track, report, relay_track):
    """Decodes a received track until it ends, filling `report`."""
    try:
        while True:
            frame = await relay_track.recv()
            if report.encoded is None:
                report.encoded = getattr(track._queue, "dc_encoded", None)
            if report.kind == "video":
                report.add_video(frame)
            else:
                report.add_audio(frame)
    except (MediaStreamError, asyncio.CancelledError):
        pass
    except Exception as exc:
        log.warning("track consumer ended: %s", exc)
    finally:
        report.ended = True


# ---------------------------------------------------------------- SDP helpers

class Section:
    def __init__(self, kind, port, index):
        self.kind = kind
        self.port = port
        self.index = index
        self.mid = None
        self.direction = "sendrecv"
        self.msid_track = None
        self.codecs = {}  # payload type -> codec name
        self.ufrag = None


def parse_sections(sdp):
    sections = []
    session_ufrag = None
    cur = None
    for line in sdp.splitlines():
        if line.startswith("m="):
            parts = line[2:].split()
            if len(parts) < 3:
                raise ValueError("bad m= line")
            cur = Section(parts[0], parts[1], len(sections))
            cur.ufrag = session_ufrag
            sections.append(cur)
        elif line.startswith("a=ice-ufrag:"):
            if cur is None:
                session_ufrag = line[12:].strip()
            else:
                cur.ufrag = line[12:].strip()
        elif cur is None:
            continue
        elif line.startswith("a=mid:"):
            cur.mid = line[6:].strip()
        elif line.strip() in ("a=sendrecv", "a=sendonly", "a=recvonly", "a=inactive"):
            cur.direction = line.strip()[2:]
        elif line.startswith("a=msid:"):
            parts = line[7:].split()
            if len(parts) >= 2:
                cur.msid_track = parts[1]
        elif line.startswith("a=rtpmap:"):
            m = re.match(r"a=rtpmap:(\d+) ([^/]+)/", line)
            if m:
                cur.codecs[m.group(1)] = m.group(2)
    return sections


def prefer_codec(transceiver, name):
    """Puts the named codec (and its RTX) first among the transceiver's negotiated codecs: aiortc
    answers in that order and the remote sender uses the first one."""
    codecs = transceiver._codecs
    chosen = {c.payloadType for c in codecs if c.mimeType.lower() == f"{transceiver.kind}/{name}".lower()}
    if not chosen:
        return
    def first(c):
        if c.payloadType in chosen:
            return 0
        if c.mimeType.lower().endswith("/rtx") and int(c.parameters.get("apt", -1)) in chosen:
            return 0
        return 1
    transceiver._codecs = sorted(codecs, key=first)


def first_codec(transceiver):
    for c in transceiver._codecs:
        if not c.mimeType.lower().endswith("/rtx"):
            return c.mimeType
    return ""


def ice_transport_of(pc):
    for t in pc.getTransceivers():
        if t.receiver and t.receiver.transport is not None:
            return t.receiver.transport.transport
    sctp = pc.sctp
    if sctp is not None:
        return sctp.transport.transport
    return None


def restart_ice(pc):
    """aiortc cannot restart ICE: its (bundled) ICE connection gets new local credentials here and the
    remote party's new ones after the offer is set (set_remote_credentials); the pair the remote party
    nominates next carries the media."""
    transport = ice_transport_of(pc)
    if transport is None:
        return False
    conn = transport._connection
    conn.local_username = secrets.token_hex(4)
    conn.local_password = secrets.token_hex(16)
    return True


def set_remote_credentials(pc, ufrag, pwd):
    transport = ice_transport_of(pc)
    if transport is None:
        return
    conn = transport._connection
    conn.remote_username = ufrag
    conn.remote_password = pwd


def ice_pwd(sdp):
    m = re.search(r"a=ice-pwd:(\S+)", sdp)
    return m.group(1) if m else None


def is_loopback(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False  # mDNS names and the like


def loopback_candidates_only(sdp):
    """The SDP without its candidates on addresses other than loopback."""
    nl = "\r\n" if "\r\n" in sdp else "\n"
    kept = []
    for line in sdp.split(nl):
        if line.startswith("a=candidate:"):
            parts = line.split()
            if len(parts) > 4 and not is_loopback(parts[4]):
                continue
        kept.append(line)
    return nl.join(kept)


def without_streams_it_does_not_send(sdp):
    """The SDP without msid and SSRC lines in sections that do not send: a LiveKit server answers a publisher's
    offer with receive-only sections that name no stream of its own (aiortc names one in every section)."""
    nl = "\r\n" if "\r\n" in sdp else "\n"
    blocks = [[]]
    for line in sdp.split(nl):
        if line.startswith("m="):
            blocks.append([])
        blocks[-1].append(line)
    out = blocks[0]
    for block in blocks[1:]:
        if any(line in ("a=recvonly", "a=inactive") for line in block):
            block = [line for line in block if not line.startswith(("a=msid:", "a=ssrc:", "a=ssrc-group:"))]
        out.extend(block)
    return nl.join(out)


def without_remb(sdp):
    """The SDP without REMB: a LiveKit server gives its publishers no REMB (their congestion control runs on
    transport-cc feedback, which aiortc cannot give). aiortc would estimate one from abs-send-time, and its
    estimate falls whenever this process is busy, which a server's would not."""
    nl = "\r\n" if "\r\n" in sdp else "\n"
    kept = [line for line in sdp.split(nl)
            if not (line.startswith("a=extmap:") and "abs-send-time" in line)
            and not (line.startswith("a=rtcp-fb:") and line.endswith(" goog-remb"))]
    return nl.join(kept)


def sdp_candidates(sdp):
    """(mid, m-line index, "candidate:…") for every candidate in the SDP."""
    mid = None
    index = -1
    result = []
    for line in sdp.splitlines():
        if line.startswith("m="):
            index += 1
            mid = None
        elif line.startswith("a=mid:"):
            mid = line[6:].strip()
        elif line.startswith("a=candidate:"):
            result.append((mid, index, line[2:]))
    return result


def new_pc():
    return RTCPeerConnection(RTCConfiguration(iceServers=[]))


async def finish_connect(pc, deadline=30):
    """Starts the senders and receivers a renegotiation added while the transport was still connecting.
    aiortc starts them only in the connect step that follows a description, and only once DTLS is
    connected: a description applied while an earlier connect step waits for DTLS leaves its new
    sections silent for good. Once every transport has settled, that step runs again (it skips what
    has started)."""
    loop = asyncio.get_running_loop()
    end = loop.time() + deadline
    while loop.time() < end:
        if pc.connectionState == "closed":
            return
        states = {t._transport.state for t in pc.getTransceivers() if t._transport is not None}
        if pc.sctp is not None:
            states.add(pc.sctp.transport.state)
        if not states & {"new", "connecting"}:
            break
        await asyncio.sleep(0.1)
    if pc.connectionState != "closed":
        try:
            await pc._RTCPeerConnection__connect()
        except Exception as exc:  # a transport that failed or closed meanwhile
            log.info("late connect step: %s", exc)


async def renew_receiver(transceiver):
    """Stops the receiver of a section the publisher no longer sends on and gives its transceiver a new one, as
    pion does in a LiveKit server: when the publisher sends on that section again, even with the same SSRC, a
    new track starts, decoded with the codecs negotiated then. aiortc would keep the first receiver, which
    knows only the codecs of the first negotiation."""
    old = transceiver.receiver
    await old.stop()
    transceiver._RTCRtpTransceiver__receiver = rtcrtpreceiver.RTCRtpReceiver(transceiver.kind, old.transport)


def description(kind, sdp):
    return RTCSessionDescription(sdp=sdp, type=kind)


def bundle_into_existing(pc, transceiver):
    """A transceiver added after the first offer rides the transport of the sections offered before
    (aiortc would offer it on a transport of its own, with other ICE and DTLS parameters, which the
    answerer's bundle does not use)."""
    dtls = None
    for t in pc.getTransceivers():
        if t is not transceiver and t.mid is not None and t._transport is not None:
            dtls = t._transport
            break
    if dtls is None and pc.sctp is not None and pc.sctp.mid is not None:
        dtls = pc.sctp.transport
    if dtls is None or transceiver._transport is dtls:
        return
    orphan = transceiver._transport
    transceiver.sender.setTransport(dtls)
    transceiver.receiver.setTransport(dtls)
    transceiver._transport = dtls
    transceiver._bundled = True
    pc._RTCPeerConnection__iceTransports.discard(orphan.transport)
    pc._RTCPeerConnection__dtlsTransports.discard(orphan)


def ice_ufrag(sdp):
    m = re.search(r"a=ice-ufrag:(\S+)", sdp)
    return m.group(1) if m else None
