#!/usr/bin/python3
"""End to end: the real program, started the way scripts/run starts it (testbed/run_local.py: backend and
media-server doubles on loopback), driven through its window with real pointer clicks on a private Xvfb
with a window manager and PulseAudio. Sign-in goes through the desktop's default browser (headless
Chromium); the player window shows a known moving picture and plays a tone; a viewer page in headless
Chromium asks to join, is accepted, and must decode the picture and the tone, see the pause and the
resume; "Encerrar" must end the stream at the backend; closing the window must stop everything.

    e2e_test.py --program build/app/desk-cast-host --out build/app/e2e

Screenshots of every step (and of a failure) are kept in --out, with the logs."""

import argparse
import contextlib
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from desktop import TOP, Desktop, Process, Service, StepFailed, Targets, start_player, wait_for  # noqa: E402

ARGS = None
PLAYER_TITLE = "Imagem de teste"
PLAYER_COLOUR = (0x20, 0x80, 0xE0)
TONE_HZ = 660


def http(method, url, body=None, timeout=90):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=timeout) as resp:
        raw = resp.read()
        return json.loads(raw) if raw else None


def refused(url):
    try:
        urllib.request.urlopen(url, timeout=5).close()
        return False
    except urllib.error.HTTPError:
        return False
    except (urllib.error.URLError, OSError):
        return True


def viewer_chromium(url, folder, log_path):
    profile = pathlib.Path(folder) / "viewer-profile"
    profile.mkdir(parents=True, exist_ok=True)
    return Process(["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update", "--disable-sync",
                    "--disable-extensions", f"--user-data-dir={profile}", "--allow-loopback-in-peer-connection",
                    "--autoplay-policy=no-user-gesture-required", url], log_path)


def default_browser(folder):
    """Makes testbed/browser/open-headless the desktop's default web browser (as a desktop entry and
    mimeapps.list): xdg-open then hands it the program's sign-in address."""
    data = pathlib.Path(folder) / "share"
    config = pathlib.Path(folder) / "config"
    (data / "applications").mkdir(parents=True, exist_ok=True)
    config.mkdir(parents=True, exist_ok=True)
    (data / "applications" / "dc-navegador-teste.desktop").write_text(
        "[Desktop Entry]\nType=Application\nName=Navegador de teste\n"
        f"Exec={TOP / 'testbed' / 'browser' / 'open-headless'} %u\n"
        "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
    (config / "mimeapps.list").write_text(
        "[Default Applications]\nx-scheme-handler/http=dc-navegador-teste.desktop\n"
        "x-scheme-handler/https=dc-navegador-teste.desktop\n")
    dirs = os.environ.get("XDG_DATA_DIRS") or "/usr/local/share:/usr/share"
    return {"XDG_DATA_DIRS": f"{data}:{dirs}", "XDG_CONFIG_HOME": str(config)}


class EndToEnd(unittest.TestCase):
    def setUp(self):
        for tool in ("xdotool", "ffplay", "ffmpeg", "chromium", "Xvfb", "openbox", "pulseaudio"):
            self.assertTrue(shutil.which(tool), f"{tool} missing: run scripts/setup")
        self.out = pathlib.Path(ARGS.out)
        shutil.rmtree(self.out, ignore_errors=True)
        self.out.mkdir(parents=True)
        self.cleanups = contextlib.ExitStack()
        tmp = self.cleanups.enter_context(tempfile.TemporaryDirectory(prefix="dc-e2e-"))
        self.tmp = pathlib.Path(tmp)

    def tearDown(self):
        self.cleanups.close()

    @contextlib.contextmanager
    def step(self, name):
        """Names the step in a failure, with a screenshot and the program's last lines; a screenshot after."""
        try:
            yield
        except Exception as err:
            shot = self.desktop.screenshot(f"falha-{name}") if getattr(self, "desktop", None) else None
            log = self.app.tail() if getattr(self, "app", None) else ""
            raise AssertionError(f"step '{name}' failed: {err}\nscreenshot: {shot}\n---- program and doubles\n{log}") \
                from None
        self.desktop.screenshot(name)

    def test_whole_flow(self):
        with self.step("servicos"):
            xvfb = Service("xvfb", self.tmp / "xvfb")
            self.cleanups.callback(xvfb.stop)
            pulse = Service("pulseaudio", self.tmp / "pulse")
            self.cleanups.callback(pulse.stop)
            display, pulse_server = xvfb.values["DISPLAY"], pulse.values["PULSE_SERVER"]
            self.desktop = Desktop(display, self.out)
            env = dict(os.environ, DISPLAY=display, PULSE_SERVER=pulse_server, TMPDIR=str(self.tmp))
            env.pop("WAYLAND_DISPLAY", None)
            player = start_player(self.out / "player.log", env, PLAYER_TITLE, int("%02x%02x%02x" % PLAYER_COLOUR, 16),
                                  TONE_HZ)
            self.cleanups.callback(player.stop)
            wait_for(lambda: self.desktop.run("xdotool", "search", "--name", PLAYER_TITLE).returncode == 0, 60,
                     "the player window")

        with self.step("programa"):
            targets_dir = self.tmp / "targets"
            targets_dir.mkdir()
            info = self.tmp / "run.info"
            browser_pid = self.tmp / "browser.pid"
            app_env = dict(env, **default_browser(self.tmp / "desktop"), DC_GUI_TARGETS=str(targets_dir),
                           DC_BROWSER_PIDFILE=str(browser_pid), DESK_CAST_LOG="info")
            app_env.pop("DESK_CAST_BACKEND", None)
            # The host moves direct viewers to the media server when their flow drops under the plan's share of
            # the target rate, which a busy test machine can cause: this plan keeps them direct. The program reads
            # the plans once, as it starts, so they are set before that.
            self.app = Process([str(TOP / "testbed" / "keyring" / "run-with-keyring"), "/usr/bin/python3",
                                str(TOP / "testbed" / "run_local.py"), "--program", ARGS.program, "--info", str(info),
                                "--log-dir", str(self.out), "--p2p-min-pct", "0"], self.out / "run.log", env=app_env)
            self.cleanups.callback(self.app.stop)
            self.cleanups.callback(lambda: stop_group_in(browser_pid))
            wait_for(info.exists, 120, "the doubles to start")
            values = dict(line.split("=", 1) for line in info.read_text().splitlines())
            self.backend, self.lk = values["DC_BACKEND"], values["DC_LK_CONTROL"]
            self.targets = Targets(targets_dir, self.desktop)
            self.targets.settled("Entrar pelo navegador", 120)

        with self.step("login"):
            # The desktop's browser opens the backend's sign-in page, which sends the code back to the program.
            self.targets.press("Entrar pelo navegador",
                               lambda: http("GET", self.backend + "/_control/signin")["exchanged"] >= 1,
                               "the sign-in code to be exchanged (browser opened by the program)")
            self.targets.press("Continuar", lambda: self.targets.find("Iniciar transmissão"), "the main screen")

        with self.step("escolha-da-janela"):
            self.targets.select("Uma janela")
            self.targets.select(PLAYER_TITLE)
            self.targets.settled("Transmitir som", 30)

        # Directly from the host, then (the backend no longer allowing direct connections) through the media
        # server, with the tokens the backend minted for the host and the viewer.
        self.broadcast("direto", "p2p", "Convidada Direta", pause=True, hear=True)
        http("POST", self.backend + "/_control/state", {"p2p": False})
        self.broadcast("servidor", "server", "Convidado Sala", pause=False, hear=False)

        with self.step("fechar"):
            # Alt+F4 (the window manager's close), again if a busy machine lost it.
            native_id, _ = self.targets.find("Iniciar transmissão")

            def closed():
                if self.desktop.window_exists(native_id):
                    self.desktop.run("xdotool", "windowactivate", "--sync", native_id)
                    self.desktop.run("xdotool", "key", "--window", native_id, "alt+F4")
                return wait_for(lambda: self.app.proc.poll() is not None, 20, "the program to end") \
                    if self.app.proc.poll() is None else True

            def ended():
                try:
                    return closed()
                except StepFailed:
                    return False
            wait_for(ended, 120, "the program and scripts/run to end after Alt+F4")
            self.assertEqual(self.app.proc.returncode, 0, "scripts/run's exit code after the window closed")
            self.assertTrue(refused(self.backend + "/_control/health"), "the backend double must be stopped")
            self.assertTrue(refused(self.lk + "/health"), "the media-server double must be stopped")

    def test_run_without_a_display_says_how_to_get_one(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env["DESK_CAST_BACKEND"] = "http://127.0.0.1:9"  # would skip the doubles, were a display there
        done = subprocess.run([str(TOP / "scripts" / "run")], env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stdout, "", "nothing is set up or built without a display")
        lines = done.stderr.splitlines()
        self.assertEqual(len(lines), 1, done.stderr)
        self.assertIn("nenhuma tela disponível", lines[0])
        self.assertIn("xvfb-run -a scripts/run", lines[0])

    def broadcast(self, name, path, guest, pause, hear):
        """Starts a broadcast of the selected window, lets a viewer page in and checks what it shows (and,
        with `hear`, plays; with `pause`, that it sees a pause and a resume); ends it with "Encerrar"."""
        before = set(http("GET", self.backend + "/_control/state")["streams"])
        with self.step(f"{name}-inicio"):
            new_stream = lambda: next(iter(set(http("GET", self.backend + "/_control/state")["streams"]) - before), None)
            self.targets.press("Iniciar transmissão", new_stream, "the stream to be created at the backend")
            self.sid = new_stream()
            self.targets.settled("Encerrar", 120)
            wait_for(lambda: self.app_says(f"/c/{self.sid}"), 30, "scripts/run to print the viewer page")

        with self.step(f"{name}-pedido-para-entrar"):
            viewer = viewer_chromium(f"{self.backend}/c/{self.sid}?name={urllib.parse.quote(guest)}",
                                     self.tmp / name, self.out / f"viewer-{name}.log")
            self.cleanups.callback(viewer.stop)
            self.rid = wait_for(lambda: next((rid for rid, r in self.stream()["requests"].items()
                                              if r.get("name") == guest), None), 90,
                                "the viewer's join request at the backend")
            self.targets.settled("Aceitar", 90)

        with self.step(f"{name}-aceito"):
            self.targets.press("Aceitar", lambda: self.stream()["requests"][self.rid]["status"] == "approved",
                               "the guest to be approved at the backend")
            wait_for(lambda: self.report().get("frames", 0) >= 30, 120, f"the viewer to decode 30 frames ({path})")

        with self.step(f"{name}-imagem-e-som"):
            wait_for(lambda: self.colour_matches(self.report().get("center_rgb")), 60,
                     f"the viewer's picture to show the player's colour {PLAYER_COLOUR}")
            if hear:
                wait_for(lambda: abs(self.report().get("audio_frequency", 0) - TONE_HZ) <= 20 or self.moved(), 60,
                         f"the viewer to hear the {TONE_HZ} Hz tone")
            seen = self.report()
            # An overloaded host may move a direct viewer to the media server (and says so); the page follows.
            self.assertIn(seen["path"], (path, "server") if self.moved() else (path,))
            self.assertEqual(seen["errors"], [])
            print(f"viewer ({path}): {seen['width']}x{seen['height']}, centre colour {seen['center_rgb']}, "
                  f"tone {seen['audio_frequency']} Hz at peak {seen['audio_level']:.3f}, {seen['frames']} frames",
                  file=sys.stderr)

        if pause:
            with self.step(f"{name}-pausa"):
                self.targets.press("Pausar", lambda: self.targets.find("Continuar"), "the host's pause")
                wait_for(lambda: self.viewer_paused() not in (None, ""), 60,
                         "the viewer to be told of the pause")

            with self.step(f"{name}-retomada"):
                self.targets.press("Continuar", lambda: self.targets.find("Pausar"), "the host's resume")
                wait_for(lambda: self.viewer_paused() == "", 60, "the viewer to be told of the resume")
                frames = self.report()["frames"]
                wait_for(lambda: self.report()["frames"] >= frames + 30, 90, "30 more frames after the resume")

        with self.step(f"{name}-encerrar"):
            ended_at = f"{self.backend}/_control/requests?path=/api/streams/{self.sid}"
            self.targets.press("Encerrar", lambda: http("GET", ended_at), "the stream's end at the backend")
            ended = http("GET", ended_at)
            self.assertEqual([r["method"] for r in ended], ["DELETE"], "the backend must see the stream's DELETE")
            self.assertTrue(self.stream()["ended"])
            self.targets.settled("Iniciar transmissão", 120)
            viewer.stop()

    # -- what the doubles report

    def stream(self):
        return http("GET", self.backend + "/_control/state")["streams"][self.sid]

    def report(self):
        try:
            return http("GET", f"{self.backend}/_control/viewers/{self.rid}") or {}
        except urllib.error.HTTPError:
            return {}

    def viewer_paused(self):
        """What the viewer last learnt of the host's pause (data channel "estado", or the host's attribute)."""
        return self.report().get("paused")

    def moved(self):
        return "vai para o servidor" in self.app.tail(5000)

    def app_says(self, text):
        return text in self.app.tail(400)

    @staticmethod
    def colour_matches(rgb):
        return rgb is not None and all(abs(a - b) <= 30 for a, b in zip(rgb, PLAYER_COLOUR))


def stop_group_in(pid_file):
    try:
        os.killpg(int(pathlib.Path(pid_file).read_text()), 9)
    except (OSError, ValueError):
        pass


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--out", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
