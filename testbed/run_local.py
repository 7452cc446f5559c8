#!/usr/bin/python3
"""Runs the program against the doubles of testbed/ on loopback: the backend and the media server (the
backend is given the media server's key pair, so the tokens it hands out are real). Prints the address
of the viewer page once a broadcast starts. testbed/lk sends a published track to another participant only
when its control API asks it to (`/_control/forward`); this script asks it for every viewer in a room, as a
LiveKit server's automatic subscription would, so a guest on the server path sees the host (the picture
only: the double's subscriber offer with both a video and an audio track is refused by Chromium, whose
BUNDLE check finds the two sections' header extensions colliding).
The doubles stop when the program ends or this script is
stopped (SIGINT, SIGTERM, SIGHUP), and by themselves when this script dies (their standard input closes).

    /usr/bin/python3 testbed/run_local.py --program build/app/desk-cast-host [--info FILE] [--log-dir DIR]
        [--quality-default 1080p30] [--p2p-min-pct 0]

--info writes KEY=VALUE lines for tests once the doubles listen (DC_BACKEND, DC_LK_CONTROL).
--quality-default and --p2p-min-pct change every plan of the backend's quality table before the program
starts (it reads the table once, at start-up).
"""

import argparse
import json
import os
import pathlib
import secrets
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "lk"))

import harness  # noqa: E402


def say(text):
    print(f"run: {text}", flush=True)


class Backend:
    """testbed/backend on ephemeral ports; stops when its standard input closes."""

    def __init__(self, folder, log_path):
        port_file = pathlib.Path(folder) / "port"
        with open(log_path, "ab") as log:
            self.proc = subprocess.Popen(
                ["/usr/bin/python3", str(HERE / "backend" / "server.py"), "--host", "127.0.0.1", "--port", "0",
                 "--port-file", str(port_file), "--exit-on-stdin-eof"],
                stdin=subprocess.PIPE, stdout=log, stderr=log)
        deadline = time.monotonic() + 60
        while not port_file.exists():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"o backend de teste não iniciou (veja {log_path})")
            time.sleep(0.1)
        self.base = f"http://127.0.0.1:{int(port_file.read_text())}"

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as resp:
            return json.loads(resp.read() or b"null")

    def stop(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(5)


def announce_streams(backend, stop):
    """Prints the viewer page of every broadcast the backend sees start."""
    seen = set()
    while not stop.wait(0.5):
        try:
            streams = backend.call("GET", "/_control/state")["streams"]
        except Exception:
            continue
        for sid, stream in streams.items():
            if sid not in seen and not stream.get("ended"):
                seen.add(sid)
                say(f"transmissão {sid} no ar; página de quem assiste: {backend.base}/c/{sid}")


def forward_to_viewers(lk, stop):
    """Has the media server send the host's published tracks to every viewer in its room."""
    while not stop.wait(0.5):
        try:
            people = lk.get("/participants")
            tracks = lk.get("/tracks?published=1&kind=video")
        except Exception:
            continue
        for viewer in people:
            if viewer["kind"] != "client" or not viewer["connected"] or viewer["identity"].startswith("anfitriao-"):
                continue
            sent = {f["track"] for f in viewer["forwards"]}
            for t in tracks:
                if t["room"] == viewer["room"] and t["identity"].startswith("anfitriao-") and t["sid"] not in sent:
                    try:
                        lk.call("POST", "/forward", {"from": t["identity"], "to": viewer["identity"],
                                                     "track": t["sid"], "room": t["room"]})
                    except OSError:
                        pass  # asked again on the next round


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", required=True)
    parser.add_argument("--info", help="KEY=VALUE lines for tests, written once the doubles listen")
    parser.add_argument("--log-dir", help="where the doubles' logs go (default: a temporary folder)")
    parser.add_argument("--quality-default", help="every plan's default preset, e.g. 1080p30")
    parser.add_argument("--p2p-min-pct", type=int, help="every plan's p2p_min_pct")
    args = parser.parse_args()

    # Stopping this script ends the program; the cleanup below then stops the doubles.
    program = None

    def on_signal(signum, _frame):
        if program is not None and program.poll() is None:
            program.send_signal(signal.SIGTERM)
        else:
            raise SystemExit(128 + signum)

    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_signal)

    with tempfile.TemporaryDirectory(prefix="dc-run-") as folder:
        logs = pathlib.Path(args.log_dir or folder)
        logs.mkdir(parents=True, exist_ok=True)
        backend = Backend(folder, logs / "backend.log")
        stop = threading.Event()
        try:
            with harness.LkServer(api_key="chave-local", api_secret=secrets.token_urlsafe(24),
                                  log_path=logs / "lk.log") as lk:
                backend.call("POST", "/_control/state", {
                    "livekit_url": lk.env["LK_URL_PLAIN"],
                    "livekit_api_key": lk.api_key,
                    "livekit_api_secret": lk.api_secret,
                    "p2p": True,
                })
                if args.quality_default is not None or args.p2p_min_pct is not None:
                    table = backend.call("GET", "/api/qualities")
                    for plan in table["plans"]:
                        if args.quality_default is not None:
                            plan["default"] = args.quality_default
                        if args.p2p_min_pct is not None:
                            plan["p2p_min_pct"] = args.p2p_min_pct
                    backend.call("POST", "/_control/state", {"qualities": table})
                if args.info:
                    text = f"DC_BACKEND={backend.base}\nDC_LK_CONTROL={lk.control}\n"
                    tmp = args.info + ".tmp"
                    pathlib.Path(tmp).write_text(text)
                    os.replace(tmp, args.info)
                say(f"backend de teste em {backend.base}, servidor de vídeo em {lk.env['LK_URL_PLAIN']}")
                say("a página de quem assiste aparece aqui quando a transmissão começar")
                for job, arg in ((announce_streams, backend), (forward_to_viewers, lk)):
                    threading.Thread(target=job, args=(arg, stop), daemon=True).start()
                env = dict(os.environ, DESK_CAST_BACKEND=backend.base, DC_RTC_LOOPBACK_ONLY="1")
                env.pop("DESK_CAST_WEB", None)
                program = subprocess.Popen([args.program], env=env, stdin=subprocess.DEVNULL)
                while True:
                    try:
                        code = program.wait()
                        break
                    except InterruptedError:
                        continue
                stop.set()
                return code if code >= 0 else 128 - code
        finally:
            stop.set()
            backend.stop()


if __name__ == "__main__":
    sys.exit(main())
