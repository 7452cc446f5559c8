"""The subscriber peer connection of the test server: offered right after a join (the server's data
channels, as a LiveKit server does), offered again with an ICE restart after a resume, and renegotiated
to forward a published track."""

import asyncio
import json
import logging

import media

log = logging.getLogger("lk")

pb = None  # the generated livekit_pb2 module, set by the server at start


def json_dumps(obj):
    return json.dumps(obj, separators=(",", ":"))


class SubscriberSide:
    async def send_subscriber_offer(self, p, ice_restart=False):
        """Offers the subscriber connection as it now is (caller holds p.sub_lock). While an offer is
        unanswered, a LiveKit server sends no other: it offers again once the answer is in."""
        pc = p.sub_pc
        if p.sub_pending is not None:
            p.sub_renegotiate = True
            log.info("%s: subscriber offer %d unanswered, next offer after its answer", p.identity, p.sub_pending)
            return
        p.sub_renegotiate = False
        self.add_queued_tracks(p)
        if ice_restart:
            media.restart_ice(pc)
        offer = await asyncio.wait_for(pc.createOffer(), 20)
        await asyncio.wait_for(pc.setLocalDescription(offer), 20)
        p.sub_offer_id += 1
        p.sub_pending = p.sub_offer_id
        p.sub_restart = ice_restart
        local = pc.localDescription.sdp
        log.info("%s: subscriber offer %d (%d media sections%s)", p.identity, p.sub_offer_id,
                 local.count("\nm="), ", ICE restart" if ice_restart else "")
        await p.send(offer=pb.SessionDescription(type="offer", sdp=local, id=p.sub_offer_id))
        for mid, index, cand in media.sdp_candidates(local):
            init = {"candidate": cand, "sdpMid": mid, "sdpMLineIndex": index}
            await p.send(trickle=pb.TrickleRequest(candidateInit=json_dumps(init), target=pb.SUBSCRIBER))

    async def open_subscriber(self, p):
        """Right after a join: the subscriber connection with the server's data channels, offered."""
        async with p.sub_lock:
            if p.sub_pc is not None or not p.connected:
                return
            self.new_subscriber_pc(p)
            await self.send_subscriber_offer(p)

    @staticmethod
    def new_subscriber_pc(p):
        pc = p.sub_pc = media.new_pc()
        p.sub_channels = [pc.createDataChannel("_reliable", ordered=True),
                          pc.createDataChannel("_lossy", ordered=False, maxRetransmits=0)]

        @pc.on("connectionstatechange")
        def changed():
            log.info("%s: subscriber connection %s", p.identity, pc.connectionState)
        return pc

    async def restart_subscriber(self, p):
        """After a resume: the subscriber connection is offered again with new ICE credentials."""
        async with p.sub_lock:
            pc = p.sub_pc
            if pc is None or pc.remoteDescription is None or p.sub_pending is not None:
                return
            log.info("%s: subscriber ICE restart", p.identity)
            await self.send_subscriber_offer(p, ice_restart=True)

    async def subscriber_answer(self, p, sd):
        async with p.sub_lock:
            pc = p.sub_pc
            if pc is None or p.sub_pending is None or sd.id not in (0, p.sub_pending):
                log.info("%s: answer to an unknown offer ignored", p.identity)
                return
            if pc.signalingState != "have-local-offer":
                log.info("%s: unexpected subscriber answer ignored", p.identity)
                return
            sdp = media.loopback_candidates_only(sd.sdp)
            await asyncio.wait_for(pc.setRemoteDescription(media.description("answer", sdp)), 20)
            self.spawn(media.finish_connect(pc))
            if p.sub_restart:
                media.set_remote_credentials(pc, media.ice_ufrag(sdp), media.ice_pwd(sdp))
                p.sub_restart = False
            log.info("%s: subscriber answer %d applied", p.identity, p.sub_pending)
            p.sub_pending = None
            p.sub_answers += 1
            await self.apply_trickles(p, 1)
            if p.sub_renegotiate:
                await self.send_subscriber_offer(p)

    async def forward(self, src, track, dst):
        async with dst.sub_lock:
            if dst.sub_pc is None:
                self.new_subscriber_pc(dst)
            await dst.send(update=pb.ParticipantUpdate(participants=[src.info()]))
            dst.forwards.append({"from": src.identity, "track": track.sid})
            dst.sub_queued.append((src, track))
            log.info("%s: forwarding %s of %s", dst.identity, track.sid, src.identity)
            await self.send_subscriber_offer(dst)
        await self.track_forwarded(src, track, dst)

    def add_queued_tracks(self, p):
        """The forwarded tracks waiting for an offer join the subscriber connection (caller holds p.sub_lock)."""
        pc = p.sub_pc
        queued, p.sub_queued = p.sub_queued, []
        for src, track in queued:
            relayed = self.relay.subscribe(track.remote, buffered=False)
            tr = pc.addTransceiver(relayed, direction="sendonly")
            media.bundle_into_existing(pc, tr)
            tr.sender._stream_id = f"{src.sid}|{track.sid}"
            tr.sender._track_id = track.sid
