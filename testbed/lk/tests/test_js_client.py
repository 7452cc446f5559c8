#!/usr/bin/python3
"""testbed/lk is faithful: the official LiveKit JS client (npm livekit-client, pinned in
testbed/lk/js/package.json) in headless Chromium joins it, publishes a canvas video and a WebAudio tone
that the server decodes, sets an attribute that is confirmed, sees injected participants come and go,
resumes after a dropped WebSocket and leaves."""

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

WIDTH, HEIGHT = 640, 360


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


def start_chromium(url, profile):
    args = ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--disable-extensions", f"--user-data-dir={profile}", "--allow-loopback-in-peer-connection",
            "--autoplay-policy=no-user-gesture-required", "--disable-features=WebRtcHideLocalIpsWithMdns",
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
        if self.id().endswith("faithful") and self._outcome and not all(
                e[1] is None for e in getattr(self._outcome, "errors", [])):
            pass
        self.tmp.cleanup()

    def dump_logs(self):
        for name in ("server.log", "chromium.log"):
            path = pathlib.Path(self.tmp.name) / name
            if path.exists():
                sys.stderr.write(f"---- {name}\n" + path.read_text(errors="replace")[-6000:] + "\n")

    def test_livekit_client_in_chromium(self):
        try:
            self.run_scenario()
        except BaseException:
            self.dump_logs()
            raise

    def run_scenario(self):
        with harness.LkServer(log_path=self.log) as lk:
            token = lk.token("js-host", room="sala", name="Host JS")
            page = PageServer({"url": lk.env["LK_URL_PLAIN"], "token": token, "width": WIDTH, "height": HEIGHT,
                               "codec": "vp8"})
            profile = pathlib.Path(self.tmp.name) / "profile"
            profile.mkdir()
            chromium = start_chromium(page.url, profile)
            try:
                joined = page.wait_event(lambda e: e["type"] == "connected", 40, "connection")
                self.assertEqual(joined["identity"], "js-host")

                # The server decodes the canvas at its size and the tone with a real level.
                video = lk.get("/tracks?identity=js-host&kind=video&min_frames=15&wait=30")
                self.assertEqual(len(video), 1, "decoded video track")
                self.assertEqual((video[0]["media"]["width"], video[0]["media"]["height"]), (WIDTH, HEIGHT))
                self.assertGreaterEqual(video[0]["media"]["key_frames"], 1)
                self.assertEqual((video[0]["name"], video[0]["source"]), ("tela", "SCREEN_SHARE"))
                self.assertEqual(video[0]["media"]["codec"], "video/VP8")
                audio = lk.get("/tracks?identity=js-host&kind=audio&min_frames=50&wait=30")
                self.assertEqual(len(audio), 1, "decoded audio track")
                self.assertGreater(audio[0]["media"]["samples"], 0)
                self.assertGreater(audio[0]["media"]["max_level"], 0.05)
                self.assertEqual((audio[0]["name"], audio[0]["source"]), ("audio-da-tela", "SCREEN_SHARE_AUDIO"))
                published = page.wait_event(lambda e: e["type"] == "published", 20, "publication")
                self.assertEqual({t["sid"] for t in published["tracks"]}, {video[0]["sid"], audio[0]["sid"]})

                # The attribute is confirmed (setAttributes resolved) and kept by the server.
                page.wait_event(lambda e: e["type"] == "attributesSet", 20, "confirmed attribute")
                self.assertEqual(lk.get("/participants?identity=js-host")[0]["attributes"], {"paused": "host"})

                # Injected participants come and go.
                lk.post("/inject", {"room": "sala", "identity": "viewer-1", "name": "Viewer One"})
                came = page.wait_event(lambda e: e["type"] == "participantConnected", 20, "participant event")
                self.assertEqual((came["identity"], came["name"]), ("viewer-1", "Viewer One"))
                lk.post("/remove", {"room": "sala", "identity": "viewer-1"})
                page.wait_event(lambda e: e["type"] == "participantDisconnected" and e["identity"] == "viewer-1",
                                20, "participant left event")

                # A dropped WebSocket: the client resumes (ICE restart on the publisher), media goes on.
                before = lk.get("/tracks?identity=js-host&kind=video")[0]["media"]["frames"]
                lk.post("/drop", {"identity": "js-host"})
                page.wait_event(lambda e: e["type"] == "reconnected", 40, "reconnection")
                self.assertEqual(lk.get("/participants?identity=js-host")[0]["reconnects"], 1)
                later = lk.get(f"/tracks?identity=js-host&kind=video&min_frames={before + 30}&wait=30")
                self.assertEqual(len(later), 1, "frames after resume")

                # The client leaves with its reason.
                page.command("leave")
                page.wait_event(lambda e: e["type"] == "left", 20, "leave")
                leaves = lk.get("/requests?identity=js-host&type=leave&wait=10")
                self.assertEqual(leaves[-1]["message"]["reason"], "CLIENT_INITIATED")
                self.assertEqual(page.errors(), [])
            finally:
                page.close()
                stop_chromium(chromium)


if __name__ == "__main__":
    unittest.main(verbosity=2)
