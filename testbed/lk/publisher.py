"""The publisher peer connection of the test server: which track each offered section carries, and the
answer to a publisher's offer (decoding what it sends, noticing what it stops sending, swapping ICE
credentials when it restarts ICE)."""

import asyncio
import json
import logging

import media

log = logging.getLogger("lk")

pb = None  # the generated livekit_pb2 module, set by the server at start


def json_dumps(obj):
    return json.dumps(obj, separators=(",", ":"))


class PublisherSide:
    def bind_sections(self, p, sections, mid_to_cid):
        """mid -> the track each media section carries: the one already bound to that mid, else the
        one whose cid the offer names for it, else the first unbound track of that kind."""
        out = {}
        taken = set()
        media_sections = [s for s in sections if s.kind in ("audio", "video")]
        for s in media_sections:
            for t in p.tracks:
                if t.published and not t.closing and t.mid is not None and t.mid == s.mid:
                    out[s.mid] = t
                    taken.add(t.sid)
        for s in media_sections:
            cid = mid_to_cid.get(s.mid) or s.msid_track
            if s.mid in out or not cid:
                continue
            for t in p.tracks:
                if t.mid is None and t.published and not t.closing and t.cid == cid and t.sid not in taken:
                    out[s.mid] = t
                    taken.add(t.sid)
                    break
        for s in media_sections:
            if s.mid in out or s.direction not in ("sendonly", "sendrecv"):
                continue
            for t in p.tracks:
                if t.mid is None and t.published and not t.closing and t.kind == s.kind and t.sid not in taken:
                    out[s.mid] = t
                    taken.add(t.sid)
                    break
        return out

    async def publisher_offer(self, p, sd):
        async with p.pub_lock:
            sections = media.parse_sections(sd.sdp)
            if not sections:
                raise ValueError("offer without media sections")
            mid_to_cid = dict(sd.mid_to_track_id)
            sdp = media.loopback_candidates_only(sd.sdp)
            if p.pub_pc is None:
                p.pub_pc = media.new_pc()
            pc = p.pub_pc
            ufrag = sections[0].ufrag
            restart = p.remote_ufrag is not None and ufrag is not None and ufrag != p.remote_ufrag
            if restart:
                log.info("%s: publisher ICE restart", p.identity)
                media.restart_ice(pc)
            await asyncio.wait_for(pc.setRemoteDescription(media.description("offer", sdp)), 20)
            if restart:
                media.set_remote_credentials(pc, ufrag, media.ice_pwd(sdp))
            p.remote_ufrag = ufrag
            by_mid = {s.mid: s for s in sections}
            bound = self.bind_sections(p, sections, mid_to_cid)
            for tr in pc.getTransceivers():
                t = bound.get(tr.mid)
                if t is not None and t.kind == "video" and t.preferred:
                    media.prefer_codec(tr, t.preferred)
            await self.apply_trickles(p, 0)
            answer = await asyncio.wait_for(pc.createAnswer(), 20)
            await asyncio.wait_for(pc.setLocalDescription(answer), 20)
            self.spawn(media.finish_connect(pc))
            changed = False
            closed = []
            for tr in pc.getTransceivers():
                s = by_mid.get(tr.mid)
                if s is None or s.kind not in ("audio", "video"):
                    continue
                sending = s.direction in ("sendonly", "sendrecv") and s.port != "0"
                t = bound.get(tr.mid)
                if t is None:
                    continue
                if sending and t.published:
                    if t.mid is None:
                        t.mid = s.mid
                        changed = True
                    mime = media.first_codec(tr)
                    if mime and mime != t.mime_type:
                        t.mime_type = mime
                        t.report.codec = mime
                        changed = True
                    if t.task is None and tr.receiver.track is not None:
                        t.remote = tr.receiver.track
                        t.receiver = tr.receiver
                        t.relayed = self.relay.subscribe(t.remote, buffered=False)
                        t.task = self.spawn(media.consume(t.remote, t.report, t.relayed))
                elif not sending and t.published and not t.closing and t.mid == s.mid:
                    # the publisher took it out itself: as a LiveKit server, no track_unpublished for it
                    t.stop_consumer()
                    if self.settings["track_close_delay"]:
                        t.closing = True  # a LiveKit server closes it when its receiver's reading has ended
                    else:
                        t.published = False
                        changed = True
                        log.info("%s: track %s unpublished", p.identity, t.sid)
                    closed.append(t)
            for tr in pc.getTransceivers():
                s = by_mid.get(tr.mid)
                stopped = s is not None and (s.direction not in ("sendonly", "sendrecv") or s.port == "0")
                if stopped and tr.receiver.track is not None:
                    await media.renew_receiver(tr)
            local = media.without_remb(media.without_streams_it_does_not_send(pc.localDescription.sdp))
            await p.send(answer=pb.SessionDescription(type="answer", sdp=local, id=sd.id))
            for mid, index, cand in media.sdp_candidates(local):
                init = {"candidate": cand, "sdpMid": mid, "sdpMLineIndex": index}
                await p.send(trickle=pb.TrickleRequest(candidateInit=json_dumps(init), target=pb.PUBLISHER))
            if changed:
                p.version += 1
                await self.broadcast(p.room, [p.info()], exclude=p)
            for t in closed:
                if t.closing:
                    self.spawn(self.close_later(p, t, self.settings["track_close_delay"]))
                else:
                    await self.publish_queued(p, t.cid)

    async def close_later(self, p, t, delay):
        await asyncio.sleep(delay)
        t.closing = False
        t.published = False
        log.info("%s: track %s unpublished", p.identity, t.sid)
        p.version += 1
        await self.broadcast(p.room, [p.info()], exclude=p)
        await self.publish_queued(p, t.cid)
