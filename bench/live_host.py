"""The real program live on a private desktop, for the long-running benches: a private Xvfb (with its window
manager) and PulseAudio, the program started as scripts/run starts it (testbed/run_local.py with the backend
and media-server doubles), signed in and driven through its window with xdotool, as the end-to-end test
does. Viewers are the invitation page in headless Chromium (`PageViewer`); the media-server path is chosen
for a guest by setting its request's path at the backend before the host accepts it."""

import contextlib
import os
import pathlib
import re
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

TOP = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(TOP / "app" / "tests" / "e2e"))

from desktop import Desktop, Process, Service, StepFailed, Targets, wait_for  # noqa: E402
from e2e_test import default_browser, http, stop_group_in, viewer_chromium  # noqa: E402

PROGRAM_NAME = "desk-cast-host"


def ffplay_window(log_path, env, title, colour, left, top, size="480x270"):
    """ffplay showing a flat picture with a white square moving along its top edge (no sound)."""
    graph = (f"color=c=0x{colour:06x}:s={size}:r=30,"
             "drawbox=x='mod(t*150\\,440)':y=8:w=40:h=40:color=white:t=fill[out0]")
    return Process(["ffplay", "-hide_banner", "-loglevel", "warning", "-an", "-window_title", title,
                    "-left", str(left), "-top", str(top), "-f", "lavfi", "-i", graph], log_path, env=env)


def rss_kib(pid):
    """Resident memory of a process in KiB (VmRSS), or None once it is gone."""
    try:
        for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    except OSError:
        return None
    return None


def group_pids(pgid):
    out = []
    for d in pathlib.Path("/proc").iterdir():
        if not d.name.isdigit():
            continue
        try:
            stat = (d / "stat").read_text()
            fields = stat[stat.rfind(")") + 2:].split()
            if int(fields[2]) == pgid:
                out.append(int(d.name))
        except (OSError, ValueError, IndexError):
            continue
    return out


def process_named(pgid, name):
    for pid in group_pids(pgid):
        try:
            if pathlib.Path(f"/proc/{pid}/comm").read_text().strip() == name[:15]:
                return pid
        except OSError:
            continue
    return None


class PageViewer:
    """The invitation page in headless Chromium, on the direct path or (`server`) through the media server."""

    def __init__(self, host, name, server, folder):
        self.host = host
        self.name = name
        self.server = server
        self.rid = None
        self.joined_at = None
        self.left_at = None
        self.proc = viewer_chromium(f"{host.backend}/c/{host.sid}?name={urllib.parse.quote(name)}", folder,
                                    pathlib.Path(folder) / "viewer.log")

    def wait_request(self, timeout=90):
        self.rid = wait_for(lambda: next((rid for rid, r in self.host.stream()["requests"].items()
                                          if r.get("name") == self.name and r.get("status") == "pending"), None),
                            timeout, f"the join request of {self.name}")
        if self.server:
            # The service's own choice for this guest: the media server (the double takes any bearer).
            req = urllib.request.Request(f"{self.host.backend}/api/streams/{self.host.sid}/requests/{self.rid}/server",
                                         data=b"", method="POST", headers={"Authorization": "Bearer banco"})
            urllib.request.urlopen(req, timeout=30).close()
        return self.rid

    def report(self):
        try:
            return http("GET", f"{self.host.backend}/_control/viewers/{self.rid}", timeout=10) or {}
        except (urllib.error.URLError, OSError, ValueError):
            return {}

    def leave(self):
        self.left_at = time.monotonic()
        self.proc.stop(20)
        self.host.went_away(self.rid)


class CodeViewer:
    """A direct viewer that reads the frame number of every decoded picture: testbed/viewer (aiortc) joined
    through the backend's viewer API with a plain offer (the host's candidates come inside its answer)."""

    def __init__(self, host, name, log_path):
        import json
        import queue
        import threading
        self.host = host
        self.name = name
        self.rid = http("POST", f"{host.backend}/api/viewer/{host.sid}/join", {"name": name})["id"]
        with open(log_path, "ab") as log:
            self.proc = subprocess.Popen(
                ["/usr/bin/python3", str(TOP / "testbed" / "viewer" / "viewer.py"), "--codec", "h264", "--audio",
                 "--read-codes", "--loopback", "--estado"],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log, text=True, start_new_session=True)
        self.messages = queue.Queue()

        def read():
            for line in self.proc.stdout:
                with contextlib.suppress(ValueError):
                    self.messages.put(json.loads(line))
        threading.Thread(target=read, daemon=True).start()

    def _next(self, kind, timeout):
        import queue
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise StepFailed(f"{self.name}: no {kind} from the viewer")
            try:
                m = self.messages.get(timeout=left)
            except queue.Empty:
                continue
            if m.get("type") == kind:
                return m

    def connect(self, timeout=60):
        import json
        base = f"{self.host.backend}/api/viewer/{self.host.sid}/requests/{self.rid}"
        wait_for(lambda: http("GET", base).get("status") == "approved", timeout, f"{self.name} to be approved")
        offer = self._next("offer", timeout)
        http("POST", base + "/signal", {"type": "offer", "sdp": offer["sdp"]})

        def answer():
            for m in http("GET", base + "/signals?after=0")["signals"]:
                if m.get("type") == "answer":
                    return m
            return None
        got = wait_for(answer, timeout, f"the host's answer to {self.name}")
        self.proc.stdin.write(json.dumps({"type": "answer", "sdp": got["sdp"]}) + "\n")
        self.proc.stdin.flush()

    def report(self, timeout=20):
        import json
        self.proc.stdin.write(json.dumps({"cmd": "report"}) + "\n")
        self.proc.stdin.flush()
        return self._next("report", timeout)

    def stop(self):
        import signal
        with contextlib.suppress(OSError, ValueError):
            self.proc.stdin.write('{"cmd": "quit"}\n')
            self.proc.stdin.flush()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(5)
        self.host.went_away(self.rid)


class LiveHost:
    """Desktop, doubles and the program, up to a live broadcast of the player window `first_title`."""

    def __init__(self, program, out, players):
        self.program = str(pathlib.Path(program).resolve())
        self.out = pathlib.Path(out)
        self.out.mkdir(parents=True, exist_ok=True)
        self.cleanups = contextlib.ExitStack()
        import tempfile
        self.tmp = pathlib.Path(self.cleanups.enter_context(tempfile.TemporaryDirectory(prefix="dc-live-")))
        self.players = players  # [(title, colour)]
        self.sid = None
        self.app = None
        self.pid = None
        self.viewer_count = 0

    def close(self):
        self.cleanups.close()

    def start(self, log_filter="info", quality=None):
        self.start_desktop()
        self.start_program(log_filter, quality)
        self.choose_window(self.players[0][0])

    def start_desktop(self):
        xvfb = Service("xvfb", self.tmp / "xvfb")
        self.cleanups.callback(xvfb.stop)
        pulse = Service("pulseaudio", self.tmp / "pulse")
        self.cleanups.callback(pulse.stop)
        self.display = xvfb.values["DISPLAY"]
        self.desktop = Desktop(self.display, self.out / "shots")
        env = dict(os.environ, DISPLAY=self.display, PULSE_SERVER=pulse.values["PULSE_SERVER"], TMPDIR=str(self.tmp))
        env.pop("WAYLAND_DISPLAY", None)
        self.env = env
        for i, (title, colour) in enumerate(self.players):
            p = ffplay_window(self.out / f"player-{i}.log", env, title, colour, 1340, 60 + i * 330)
            self.cleanups.callback(p.stop)
            wait_for(lambda: self.desktop.run("xdotool", "search", "--name", title).returncode == 0, 60,
                     f"the player window {title}")

    def start_program(self, log_filter="info", quality=None):
        """The program through testbed/run_local.py, signed in, on its main screen. `quality` makes that
        preset (e.g. "1080p30") the plan's default."""
        env = self.env
        targets_dir = self.tmp / "targets"
        targets_dir.mkdir()
        info = self.tmp / "run.info"
        browser_pid = self.tmp / "browser.pid"
        app_env = dict(env, **default_browser(self.tmp / "desktop"), DC_GUI_TARGETS=str(targets_dir),
                       DC_BROWSER_PIDFILE=str(browser_pid), DESK_CAST_LOG=log_filter)
        app_env.pop("DESK_CAST_BACKEND", None)
        self.log_path = self.out / "run.log"
        self.log_path.unlink(missing_ok=True)
        # The program reads the quality table once, as it starts: the preset and the direct viewers' rule are
        # set before that. Direct viewers stay direct on a busy machine.
        extra = ["--p2p-min-pct", "0"] + (["--quality-default", quality] if quality else [])
        self.app = Process([str(TOP / "testbed" / "keyring" / "run-with-keyring"), "/usr/bin/python3",
                            str(TOP / "testbed" / "run_local.py"), "--program", self.program, "--info", str(info),
                            "--log-dir", str(self.out)] + extra, self.log_path, env=app_env)
        self.cleanups.callback(self.app.stop)
        self.cleanups.callback(lambda: stop_group_in(browser_pid))
        wait_for(info.exists, 120, "the doubles to start")
        values = dict(line.split("=", 1) for line in info.read_text().splitlines())
        self.backend, self.lk = values["DC_BACKEND"], values["DC_LK_CONTROL"]
        self.targets = Targets(targets_dir, self.desktop)
        self.targets.settled("Entrar pelo navegador", 120)
        self.pid = wait_for(lambda: process_named(self.app.proc.pid, PROGRAM_NAME), 30, "the program's process")
        self.targets.press("Entrar pelo navegador",
                           lambda: http("GET", self.backend + "/_control/signin")["exchanged"] >= 1,
                           "the sign-in code to be exchanged")
        self.targets.press("Continuar", lambda: self.targets.find("Iniciar transmissão"), "the main screen")

    def select(self, label, timeout=60):
        """Presses a list entry or tab unless it is selected already (shown as not pressable)."""
        found = self.targets.settled(label, timeout, enabled=False)
        if found[1]["enabled"]:
            self.targets.select(label, timeout)

    def choose_window(self, title):
        self.select("Uma janela")
        self.select(title)
        self.current = 0

    def choose_screen(self):
        """"Tela inteira" and the first screen."""
        self.select("Tela inteira")
        label = wait_for(lambda: next((x for w in self.targets.windows() for t in w["targets"] for x in t["texts"]
                                       if x.startswith("Tela 1")), None), 30, "the first screen in the list")
        self.select(label)

    def go_live(self):
        before = set(http("GET", self.backend + "/_control/state")["streams"])
        new_stream = lambda: next(iter(set(http("GET", self.backend + "/_control/state")["streams"]) - before), None)
        self.targets.press("Iniciar transmissão", new_stream, "the stream to be created at the backend")
        self.sid = new_stream()
        self.targets.settled("Encerrar", 120)

    def stream(self):
        return http("GET", self.backend + "/_control/state")["streams"][self.sid]

    def add_viewer(self, server):
        """A new page viewer, accepted by the host; returns it once its request is approved."""
        self.viewer_count += 1
        kind = "sala" if server else "direta"
        name = f"Convidada {kind} {self.viewer_count}"
        folder = self.tmp / f"viewer-{self.viewer_count}"
        folder.mkdir()
        v = PageViewer(self, name, server, folder)
        v.index = self.viewer_count
        self.cleanups.callback(v.proc.stop)
        v.wait_request()
        self.accept(v.rid, name)
        v.joined_at = time.monotonic()
        return v

    def went_away(self, rid):
        """The service notices a viewer's page is gone: its request goes offline."""
        with contextlib.suppress(urllib.error.URLError, OSError, ValueError):
            http("POST", f"{self.backend}/_control/viewers/{rid}/online", {"online": False}, timeout=10)

    def add_code_viewer(self, name, accept=True):
        """A frame-number-reading direct viewer, accepted by the host and connected."""
        folder = self.tmp / f"code-{name.replace(' ', '-')}"
        folder.mkdir(exist_ok=True)
        v = CodeViewer(self, name, folder / "viewer.log")
        self.cleanups.callback(v.stop)
        if accept:
            self.accept(v.rid, name)
        v.connect()
        return v

    def accept(self, rid, name):
        self.targets.press("Aceitar", lambda: self.stream()["requests"][rid]["status"] == "approved",
                           f"{name} to be approved")

    def pause(self):
        self.targets.press("Pausar", lambda: self.targets.find("Continuar"), "the host's pause")

    def resume(self):
        self.targets.press("Continuar", lambda: self.targets.find("Pausar"), "the host's resume")

    def gear(self):
        """The live screen's settings button (an icon without text, 30 px square)."""
        for w in self.targets.windows():
            for t in w["targets"]:
                if t["kind"] == "button" and not t["texts"] and t["enabled"] and \
                        abs(t["width"] - 30) < 1 and abs(t["height"] - 30) < 1:
                    return w["native_id"], t
        return None

    def switch_source(self):
        """Opens the change panel, picks the other player window, applies it and closes the panel."""
        target = (self.current + 1) % len(self.players)
        title = self.players[target][0]

        def panel_open():
            return self.targets.find("Aplicar", enabled=False) or self.targets.find("Continuar com esta", enabled=False)

        def settled_state():
            # The panel slides: a state counts once it held for a second.
            first = bool(panel_open())
            time.sleep(1.0)
            return first if bool(panel_open()) == first else None

        def toggle_panel(want_open):
            deadline = time.monotonic() + 60
            while (state := settled_state()) != want_open:
                if time.monotonic() > deadline:
                    raise StepFailed(f"the change panel did not {'open' if want_open else 'close'}")
                if state is None:
                    continue
                g = self.gear()
                if g:
                    self.desktop.click(g[0], g[1]["x"] + g[1]["width"] / 2, g[1]["y"] + g[1]["height"] / 2)
                with contextlib.suppress(StepFailed):
                    wait_for(lambda: bool(panel_open()) == want_open, 5, "the change panel")

        def switches():
            return sum("fonte de vídeo trocada" in line for line in self.log_lines())

        toggle_panel(True)
        self.select("Uma janela")
        self.select(title)
        before = switches()
        self.targets.press("Aplicar", lambda: switches() > before, "the program to switch its video source")
        self.current = target
        # Applying closes the panel by itself; the gear only if it stays open.
        with contextlib.suppress(StepFailed):
            wait_for(lambda: not panel_open(), 10, "the change panel to close")
        toggle_panel(False)

    def rss(self):
        return rss_kib(self.pid)

    def log_lines(self):
        try:
            return self.log_path.read_text(errors="replace").splitlines()
        except OSError:
            return []


LOG_LINE = re.compile(r"^\[(\S+) (\w+)\s*(\S+)\] (.*)$")


def parse_log(lines):
    """(time text, level, target, text) of every line in the program's log format."""
    out = []
    for line in lines:
        m = LOG_LINE.match(line)
        if m:
            out.append(m.groups())
    return out
