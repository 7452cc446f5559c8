"""The desktop an end-to-end test drives: a private Xvfb with its window manager and a private PulseAudio
(the suite's own service scripts, in folders of the test's), a player window with a known moving picture
and a tone, screenshots, the program's press targets (DC_GUI_TARGETS) and real pointer clicks (xdotool)."""

import glob
import json
import os
import pathlib
import signal
import subprocess
import time

TOP = pathlib.Path(__file__).resolve().parents[3]
SERVICES = TOP / "scripts" / "services"


class StepFailed(AssertionError):
    pass


def wait_for(fn, timeout, what):
    """fn's first truthy value within timeout seconds, polled; raises StepFailed naming `what`."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = fn()
            if value:
                return value
        except (OSError, ValueError, KeyError) as err:
            last_error = err
        if time.monotonic() > deadline:
            extra = f" (last error: {last_error})" if last_error else ""
            raise StepFailed(f"timed out after {timeout:.0f} s waiting for {what}{extra}")
        time.sleep(0.2)


class Service:
    """One of scripts/services/ started in a folder of its own: a private instance for this test."""

    def __init__(self, name, folder):
        self.name = name
        self.env = dict(os.environ, DC_SERVICE_STATE=str(folder))
        out = subprocess.run([str(SERVICES / name), "start"], env=self.env, capture_output=True, text=True,
                             timeout=120, check=True).stdout
        self.values = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    def stop(self):
        subprocess.run([str(SERVICES / self.name), "stop"], env=self.env, capture_output=True, timeout=60)


class Process:
    """A child in its own process group, stopped with its whole group."""

    def __init__(self, args, log_path, env=None):
        self.log_path = log_path
        with open(log_path, "ab") as log:
            self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=env,
                                         start_new_session=True)

    def running(self):
        return self.proc.poll() is None

    def stop(self, timeout=30):
        """SIGTERM to the group, SIGKILL after timeout; the exit code (None when it had to be killed)."""
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait(10)
            return None
        finally:
            # Whatever the group left behind.
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def tail(self, lines=60):
        try:
            text = pathlib.Path(self.log_path).read_text(errors="replace").splitlines()
        except OSError:
            return ""
        return "\n".join(text[-lines:])


def start_player(log_path, env, title, colour, tone_hz):
    """ffplay showing a flat picture of `colour` (0xRRGGBB) with a white square moving along its top edge,
    playing a sine tone through PulseAudio."""
    graph = (f"color=c=0x{colour:06x}:s=480x270:r=30,"
             "drawbox=x='mod(t*150\\,440)':y=8:w=40:h=40:color=white:t=fill[out0];"
             f"sine=frequency={tone_hz}:sample_rate=48000[out1]")
    return Process(["ffplay", "-hide_banner", "-loglevel", "warning", "-window_title", title,
                    "-left", "1340", "-top", "60", "-f", "lavfi", "-i", graph],
                   log_path, env=dict(env, SDL_AUDIODRIVER="pulseaudio"))


class Desktop:
    def __init__(self, display, shots):
        self.display = display
        self.shots = pathlib.Path(shots)
        self.shots.mkdir(parents=True, exist_ok=True)
        self.count = 0

    def run(self, *args, timeout=30):
        return subprocess.run(list(args), env=dict(os.environ, DISPLAY=self.display), capture_output=True,
                              text=True, timeout=timeout)

    def screenshot(self, name):
        """The whole screen as NN-name.png in the screenshots folder (best effort)."""
        self.count += 1
        path = self.shots / f"{self.count:02d}-{name}.png"
        self.run("ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", "1920x1080", "-i",
                 self.display, "-frames:v", "1", str(path), timeout=60)
        return path

    def window_exists(self, native_id):
        return self.run("xdotool", "getwindowname", str(native_id)).returncode == 0

    def click(self, native_id, x, y):
        """Raises the window and clicks with the pointer at (x, y) of it, as a person does."""
        self.run("xdotool", "windowactivate", "--sync", str(native_id))
        moved = self.run("xdotool", "mousemove", "--window", str(native_id), str(round(x)), str(round(y)))
        if moved.returncode != 0:
            raise StepFailed(f"xdotool could not move the pointer: {moved.stderr.strip()}")
        time.sleep(0.3)  # lets the hover state settle, as a person's pointer would
        clicked = self.run("xdotool", "click", "1")
        if clicked.returncode != 0:
            raise StepFailed(f"xdotool could not click: {clicked.stderr.strip()}")


class Targets:
    """The program's windows and what can be pressed in them, as DC_GUI_TARGETS writes them."""

    def __init__(self, folder, desktop):
        self.folder = pathlib.Path(folder)
        self.desktop = desktop

    def windows(self):
        out = []
        for path in sorted(glob.glob(str(self.folder / "window-*.json"))):
            try:
                with open(path) as f:
                    out.append(json.load(f))
            except (OSError, ValueError):
                continue  # replaced while read
        return out

    def labels(self):
        return [[" / ".join(t["texts"]) for t in w["targets"]] for w in self.windows()]

    def find(self, label, enabled=True):
        """(native id, target) of the press target whose texts include `label`, if any."""
        for w in self.windows():
            for t in w["targets"]:
                if label in t["texts"] and (t["enabled"] or not enabled):
                    if self.desktop.window_exists(w["native_id"]):
                        return w["native_id"], t
        return None

    def settled(self, label, timeout, enabled=True):
        """The target once it is enabled (or either, when not `enabled`) and stays in place (animations done)."""
        last = "-"  # what the last look saw, for the failure's message

        def still():
            nonlocal last
            first = self.find(label, enabled)
            if not first:
                last = f"not found{' enabled' if enabled else ''}: {self.seen(label)}"
                return None
            time.sleep(1.0)
            second = self.find(label, enabled)
            if second and second[0] == first[0] and all(
                    abs(second[1][k] - first[1][k]) < 0.5 for k in ("x", "y", "width", "height")):
                return second
            last = f"moved or gone: {first} then {second}"
            return None
        try:
            return wait_for(still, timeout, f'the button "{label}"')
        except StepFailed as err:
            raise StepFailed(f"{err}; last look: {last}; the windows show: {self.labels()}") from None

    def seen(self, label):
        """Every target with `label`, enabled or not, with whether its window exists (for messages)."""
        return [(w["native_id"], self.desktop.window_exists(w["native_id"]), t) for w in self.windows()
                for t in w["targets"] if label in t["texts"]]

    def press(self, label, done, what, timeout=120):
        """Clicks the button until `done()` holds, as a person clicks again when a click went unnoticed (on a
        busy machine a drawing can lag behind an animation, and a click can land where the button was)."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise StepFailed(f'clicking "{label}" did not lead to {what} in {timeout:.0f} s')
            try:
                native_id, t = self.settled(label, min(left, 60))
            except StepFailed:
                if done():
                    return
                raise
            self.desktop.click(native_id, t["x"] + t["width"] / 2, t["y"] + t["height"] / 2)
            try:
                wait_for(done, min(max(deadline - time.monotonic(), 1), 20), what)
                return
            except StepFailed:
                continue

    def select(self, label, timeout=60):
        """Presses a list entry unless it is selected already (a selected entry takes no press)."""
        def selected():
            found = self.find(label, enabled=False)  # None while the list is being replaced
            return found is not None and not found[1]["enabled"]
        self.settled(label, timeout, enabled=False)
        self.press(label, selected, f'"{label}" to be selected', timeout)
