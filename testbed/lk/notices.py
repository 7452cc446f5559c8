"""Messages a LiveKit server sends in normal operation besides the answers to requests: connection
quality and token refreshes on a timer, active speakers and room updates when they change, and the
notices that go with a forwarded track (subscribed quality, stream state, subscription permission,
track subscribed)."""

import asyncio
import hashlib
import logging

import tokens

log = logging.getLogger("lk")

pb = None  # the generated livekit_pb2 module, set by the server at start

SPEAKING_LEVEL = 0.01  # peak level of the last second above which an audio publisher speaks
MAX_REFRESHED = 10000  # refreshed tokens remembered (hashes)


def token_hash(token):
    return hashlib.sha256(token.encode()).hexdigest()


class Notices:
    def clients_of(self, room):
        return [p for p in room.participants.values() if p.kind == "client" and p.connected]

    async def notice_loop(self):
        last_refresh = asyncio.get_running_loop().time()
        while True:
            interval = float(self.settings["notice_interval"])
            await asyncio.sleep(max(0.2, interval) if interval > 0 else 0.5)
            if interval <= 0:
                continue  # the server is told to say nothing of its own
            now = asyncio.get_running_loop().time()
            refresh = self.settings["refresh_interval"] > 0 and now - last_refresh >= self.settings["refresh_interval"]
            if refresh:
                last_refresh = now
            for room in list(self.rooms.values()):
                try:
                    await self.room_notices(room, refresh)
                except Exception as exc:
                    log.info("notices for %s: %s", room.name, exc)

    async def room_notices(self, room, refresh):
        present = [p for p in room.participants.values() if p.state == "ACTIVE"]
        quality = pb.ConnectionQualityUpdate(updates=[
            pb.ConnectionQualityInfo(participant_sid=p.sid, quality=pb.EXCELLENT if p.connected or p.kind != "client"
                                     else pb.POOR, score=4.5) for p in present])
        speakers = {}
        for p in present:
            level = max((t.report.level() for t in p.tracks if t.published and t.kind == "audio"), default=0.0)
            if level >= SPEAKING_LEVEL:
                speakers[p.sid] = level
        changed = [pb.SpeakerInfo(sid=sid, level=level, active=True) for sid, level in speakers.items()]
        changed += [pb.SpeakerInfo(sid=sid, level=0.0, active=False) for sid in room.speakers if sid not in speakers]
        room.speakers = set(speakers)
        for p in self.clients_of(room):
            await p.send(connection_quality=quality)
            if changed:
                await p.send(speakers_changed=pb.SpeakersChanged(speakers=changed))
            if refresh and p.claims:
                token = tokens.refreshed(p.claims, self.api_secret)
                self.refreshed_tokens.add(token_hash(token))
                if len(self.refreshed_tokens) > MAX_REFRESHED:
                    self.refreshed_tokens.pop()
                if await p.send(refresh_token=token):
                    p.refreshes += 1

    async def room_changed(self, room):
        """The room's participant count changed: everyone gets the room as it now is."""
        update = pb.RoomUpdate(room=room.info())
        for p in self.clients_of(room):
            await p.send(room_update=update)

    async def track_forwarded(self, src, track, dst):
        await dst.send(subscription_permission_update=pb.SubscriptionPermissionUpdate(
            participant_sid=src.sid, track_sid=track.sid, allowed=True))
        await dst.send(stream_state_update=pb.StreamStateUpdate(stream_states=[
            pb.StreamStateInfo(participant_sid=src.sid, track_sid=track.sid, state=pb.ACTIVE)]))
        if not track.subscribed:
            track.subscribed = True
            await src.send(track_subscribed=pb.TrackSubscribed(track_sid=track.sid))
        if track.kind == "video":
            qualities = [pb.SubscribedQuality(quality=q, enabled=True) for q in (pb.LOW, pb.MEDIUM, pb.HIGH)]
            codec = (track.mime_type or track.default_mime()).split("/")[-1].lower()
            await src.send(subscribed_quality_update=pb.SubscribedQualityUpdate(
                track_sid=track.sid, subscribed_qualities=qualities,
                subscribed_codecs=[pb.SubscribedCodec(codec=codec, qualities=qualities)]))
