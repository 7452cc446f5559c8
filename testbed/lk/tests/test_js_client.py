#!/usr/bin/python3
"""testbed/lk is faithful: the official LiveKit JS client (npm livekit-client, pinned in
testbed/lk/js/package.json) in headless Chromium joins it, publishes canvas videos (H.264 and VP8) and a
WebAudio tone that the server decodes, sets an attribute that is confirmed, sees injected participants
come and go, resumes after a dropped WebSocket, receives a forwarded track in a second room and leaves."""

import http.server
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = pathlib.Path(__file__).resolve().parent
LK = HERE.parent
JS = LK / "js"
UMD = JS / "node_modules" / "livekit-client" / "dist" / "livekit-client.umd.js"
sys.path.insert(0, str(LK))

import harness  # noqa: E402

VIDEOS = [  # name, source (JS and server names), codec, size
    ("tela", "screen_share", "SCREEN_SHARE", "h264", 640, 360),
    ("camera", "camera", "CAMERA", "vp8", 320, 180),
]


class PageServer:
    """Serves the page, its configuration and a command queue; collects the page's events."""

    def __init__(self, config):
        self.config = config
        self.events = []
        self.commands = []
        self.cond = threading.Condition()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass  # the configuration carries a token: log nothing

            def reply(self, status, body, ctype="application/json"):
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                if self.path == "/page.html":
                    self.reply(200, (JS / "page.html").read_bytes(), "text/html; charset=utf-8")
                elif self.path == "/livekit-client.umd.js":
                    self.reply(200, UMD.read_bytes(), "text/javascript")
                elif self.path == "/config":
                    self.reply(200, json.dumps(outer.config).encode())
                elif self.path == "/command":
                    with outer.cond:
                        outer.cond.wait_for(lambda: outer.commands, timeout=10)
                        cmd = outer.commands.pop(0) if outer.commands else "none"
                    self.reply(200, json.dumps({"command": cmd}).encode())
                else:
                    self.reply(404, b"{}")

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                try:
                    event = json.loads(self.rfile.read(length))
                except ValueError:
                    event = {"type": "bad-event"}
                with outer.cond:
                    outer.events.append(event)
                    outer.cond.notify_all()
                self.reply(204, b"")

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.httpd.server_address[1]}/page.html"

    def command(self, cmd):
        with self.cond:
            self.commands.append(cmd)
            self.cond.notify_all()

    def wait_event(self, match, timeout=30, what="event"):
        with self.cond:
            ok = self.cond.wait_for(lambda: any(match(e) for e in self.events) or self.errors(), timeout=timeout)
            if self.errors():
                raise AssertionError(f"page error: {self.errors()}")
            if not ok:
                raise AssertionError(f"no {what}; events: {[e.get('type') for e in self.events]}")
            return next(e for e in self.events if match(e))

    def errors(self):
        return [e for e in self.events if e.get("type") == "error"]

    def close(self):
        with self.cond:
            self.commands.append("quit")
            self.cond.notify_all()
        self.httpd.shutdown()
        self.httpd.server_close()


def wait_until(fn, timeout, what):
    deadline = time.monotonic() + timeout
    while not fn():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.1)


def start_chromium(url, profile):
    args = ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--disable-extensions", f"--user-data-dir={profile}", "--allow-loopback-in-peer-connection",
            "--autoplay-policy=no-user-gesture-required", "--disable-features=WebRtcHideLocalIpsWithMdns",
            "--enable-logging=stderr", "--v=0",
            url]
    log = open(pathlib.Path(profile).parent / "chromium.log", "wb")
    try:
        return subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
    finally:
        log.close()


def stop_chromium(proc):
    try:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(10)
    except (ProcessLookupError, subprocess.TimeoutExpired):
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait(5)


class JsClient(unittest.TestCase):
    def setUp(self):
        self.assertTrue(UMD.is_file(), "livekit-client missing: run scripts/setup")
        self.assertTrue(shutil.which("chromium"), "chromium missing: run scripts/setup")
        self.tmp = tempfile.TemporaryDirectory(prefix="lk-js-")
        self.log = pathlib.Path(os.environ.get("LK_TEST_LOG") or pathlib.Path(self.tmp.name) / "server.log")

    def tearDown(self):
        self.tmp.cleanup()

    def dump_logs(self):
        for name in ("server.log", "chromium.log"):
            path = pathlib.Path(self.tmp.name) / name
            if path.exists():
                lines = [line for line in path.read_text(errors="replace").splitlines()
                         if "dbus" not in line and "libx264" not in line]
                sys.stderr.write(f"---- {name}\n" + "\n".join(lines[-200:]) + "\n")

    def test_livekit_client_in_chromium(self):
        try:
            self.run_scenario()
        except BaseException:
            self.dump_logs()
            raise

    def run_scenario(self):
        with harness.LkServer(log_path=self.log, extra_args=["--log-level", "debug"],
                              env={"LK_MEDIA_LOG": "info"}) as lk:
            token = lk.token("js-host", room="sala", name="Host JS")
            viewer_token = lk.token("js-viewer", room="sala", name="Viewer JS")
            videos = [{"name": n, "source": s, "codec": c, "width": w, "height": h} for n, s, _, c, w, h in VIDEOS]
            page = PageServer({"url": lk.env["LK_URL_PLAIN"], "token": token, "videos": videos,
                               "viewerToken": viewer_token})
            profile = pathlib.Path(self.tmp.name) / "profile"
            profile.mkdir()
            chromium = start_chromium(page.url, profile)
            try:
                joined = page.wait_event(lambda e: e["type"] == "connected", 90, "connection")
                self.assertEqual(joined["identity"], "js-host")

                # The server decodes each canvas at its size in its codec, and the tone with a real level.
                video = lk.get("/tracks?identity=js-host&kind=video&min_frames=15&wait=45&count=2")
                self.assertEqual(len(video), 2, "decoded video tracks")
                for (name, _, source, codec, width, height), track in zip(VIDEOS, video):
                    with self.subTest(name):
                        m = track["media"]
                        self.assertEqual((track["name"], track["source"]), (name, source))
                        self.assertEqual((m["width"], m["height"], m["codec"]), (width, height, f"video/{codec.upper()}"))
                        self.assertGreaterEqual(m["key_frames"], 1)
                # Key-frame requests reach the browser's encoders.
                for track in video:
                    with self.subTest(track["name"]):
                        keys = lk.get("/tracks?identity=js-host&kind=video")
                        keys = next(t for t in keys if t["sid"] == track["sid"])["media"]["key_frames"]
                        asked = lk.post("/keyframe", {"identity": "js-host", "track": track["sid"]})
                        self.assertGreaterEqual(asked["streams"], 1)
                        wait_until(lambda: next(t for t in lk.get("/tracks?identity=js-host&kind=video")
                                                if t["sid"] == track["sid"])["media"]["key_frames"] > keys,
                                   20, "key frame after the request")

                audio = lk.get("/tracks?identity=js-host&kind=audio&min_frames=50&wait=45")
                self.assertEqual(len(audio), 1, "decoded audio track")
                self.assertGreater(audio[0]["media"]["samples"], 0)
                self.assertGreater(audio[0]["media"]["max_level"], 0.05)
                self.assertEqual((audio[0]["name"], audio[0]["source"]), ("audio-da-tela", "SCREEN_SHARE_AUDIO"))
                published = page.wait_event(lambda e: e["type"] == "published", 45, "publication")
                self.assertEqual({t["sid"] for t in published["tracks"]}, {t["sid"] for t in video + audio})

                # The attribute is confirmed (setAttributes resolved) and kept by the server.
                page.wait_event(lambda e: e["type"] == "attributesSet", 45, "confirmed attribute")
                self.assertEqual(lk.get("/participants?identity=js-host")[0]["attributes"], {"paused": "host"})

                # Injected participants come and go.
                lk.post("/inject", {"room": "sala", "identity": "viewer-1", "name": "Viewer One"})
                came = page.wait_event(lambda e: e["type"] == "participantConnected" and e["identity"] == "viewer-1",
                                       20, "participant event")
                self.assertEqual((came["identity"], came["name"]), ("viewer-1", "Viewer One"))
                lk.post("/remove", {"room": "sala", "identity": "viewer-1"})
                page.wait_event(lambda e: e["type"] == "participantDisconnected" and e["identity"] == "viewer-1",
                                20, "participant left event")

                # A dropped WebSocket: the client resumes (ICE restart on the publisher), media goes on.
                before = min(t["media"]["frames"] for t in lk.get("/tracks?identity=js-host&kind=video"))
                lk.post("/drop", {"identity": "js-host"})
                page.wait_event(lambda e: e["type"] == "reconnected", 60, "reconnection")
                self.assertEqual(lk.get("/participants?identity=js-host")[0]["reconnects"], 1)
                later = lk.get(f"/tracks?identity=js-host&kind=video&min_frames={before + 30}&wait=45&count=2")
                self.assertEqual(len(later), 2, "frames after resume")

                # A published track forwarded to a second client arrives there at its size.
                page.command("view")
                seen = page.wait_event(lambda e: e["type"] == "viewerConnected", 45, "viewer")
                self.assertIn("js-host", seen["remotes"])
                camera = next(t for t in video if t["name"] == "camera")
                lk.post("/forward", {"from": "js-host", "to": "js-viewer", "track": camera["sid"]})
                got = page.wait_event(lambda e: e["type"] == "viewerTrackSubscribed", 45, "forwarded track")
                self.assertEqual((got["identity"], got["sid"]), ("js-host", camera["sid"]))
                shown = page.wait_event(lambda e: e["type"] == "viewerVideo", 45, "forwarded picture")
                self.assertEqual((shown["width"], shown["height"]), (VIDEOS[1][4], VIDEOS[1][5]))

                # The client leaves with its reason.
                page.command("leave")
                page.wait_event(lambda e: e["type"] == "left", 45, "leave")
                leaves = lk.get("/requests?identity=js-host&type=leave&wait=10")
                self.assertEqual(leaves[-1]["message"]["reason"], "CLIENT_INITIATED")
                self.assertEqual(page.errors(), [])
            finally:
                page.close()
                stop_chromium(chromium)


if __name__ == "__main__":
    unittest.main(verbosity=2)
