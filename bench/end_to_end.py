#!/usr/bin/python3
"""End to end on one private 1920x1080 Xvfb screen showing full motion at 30 fps (testsrc2 scrolling in
both directions, every pixel moves), each picture carrying its number in the top row; the player logs
when the X server has each picture. In one run:

- GStreamer capturing and encoding the screen (ximagesrc ! videoconvert ! x264enc ultrafast zerolatency
  threads=1): its CPU, first and again at the end (with our program closed); the mean of the two is the
  base of the ratios;
- Chromium (under the same Xvfb, not headless: a headless Chromium has no X screen to capture) sharing
  the whole screen itself (getDisplayMedia, --auto-select-desktop-capture-source) and publishing it in H.264
  with livekit-client to testbed/lk: CPU and memory of all its processes, and capture → decode latency;
- our program, the real one started as scripts/run starts it (testbed/run_local.py), signed in and driven
  through its window, sharing "Tela inteira" at 1080p30: CPU with 0, 1 and 4 direct viewers
  (testbed/viewer, aiortc, reading each picture's number as it is decoded) and latency on the direct path;
  with 1 viewer also once with the focus on the picture (the program's window in the background, so
  without its live preview, as while the user works in the shared window);
  then the media-server path (one guest sent to the server, none direct): CPU, memory and latency.

Latency runs from the moment the X server has the picture (the player's log) to its decode by the viewer,
on the monotonic clock of this machine. Through the media server the decoder is testbed/lk's own (it
decodes every published track): the forwarding hop of a real server is not in the figure, for Chromium
and for us alike. CPU is user + system time over the measured seconds divided by them (1.0 = one core).
Memory: RSS summed over the processes (shared pages counted in each) and PSS (shared pages split).

    end_to_end.py --program build/app/desk-cast-host --player build/bench/helpers/bench_screen_player
        [--seconds 8] [--out build/bench-e2e]
Prints `name value unit` lines."""

import argparse
import datetime
import contextlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from live_host import TOP, LiveHost, StepFailed, group_pids, http, wait_for  # noqa: E402

W, H, FPS = 1920, 1080, 30
PICTURE = f"testsrc2=size={W}x{H}:rate={FPS},scroll=horizontal=0.002:vertical=0.001"
QUALITY = "1080p30"
BITRATE = 5_000_000  # the 1080p30 preset of the test backend: Chromium is given the same
LK_CLIENT = TOP / "testbed" / "lk" / "js" / "node_modules" / "livekit-client" / "dist" / "livekit-client.umd.js"


def say(text):
    # UTC with milliseconds, as in the program's log.
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%H:%M:%S.%f")[:-3]
    print(f"e2e: {now} {text}", file=sys.stderr, flush=True)


def figure(name, value, unit):
    print(f"{name} {value} {unit}", flush=True)


def ticks(pid):
    try:
        stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
        fields = stat[stat.rfind(")") + 2:].split()
        return int(fields[11]) + int(fields[12])
    except (OSError, ValueError, IndexError):
        return 0


def memory_kib(pids):
    """(RSS summed, PSS summed) in KiB."""
    rss = pss = 0
    for pid in pids:
        try:
            for line in pathlib.Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
                if line.startswith("Rss:"):
                    rss += int(line.split()[1])
                elif line.startswith("Pss:"):
                    pss += int(line.split()[1])
        except OSError:
            continue
    return rss, pss


class CpuMeter:
    """CPU of a set of processes (found again at the end: children may come and go) over a span."""

    def __init__(self, pids_fn):
        self.pids_fn = pids_fn

    def __enter__(self):
        self.start = {p: ticks(p) for p in self.pids_fn()}
        self.t0 = time.monotonic()
        return self

    def __exit__(self, *exc):
        self.wall = time.monotonic() - self.t0
        end = {p: ticks(p) for p in self.pids_fn()}
        used = sum(v - self.start.get(p, 0) for p, v in end.items())
        self.cores = used / os.sysconf("SC_CLK_TCK") / self.wall
        return False


def percentile(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, int(p * (len(v) - 1) + 0.5))]


class DrawLog:
    def __init__(self, path):
        self.path = path

    def times(self):
        out = {}
        with contextlib.suppress(OSError):
            for line in pathlib.Path(self.path).read_text().splitlines():
                parts = line.split()
                if len(parts) == 2:
                    out[int(parts[0])] = int(parts[1]) / 1e6
        return out

    def latencies(self, codes, since, until):
        """ms from draw to decode of every (code, decode time) decoded within [since, until]."""
        drawn = self.times()
        out = []
        for code, at in codes:
            if since <= at <= until and code in drawn:
                out.append((at - drawn[code]) * 1000)
        return out


class Player:
    """ffmpeg renders the picture into bench_screen_player, which shows it full screen above every window."""

    def __init__(self, player_bin, env, draw_log, log_path):
        with open(log_path, "ab") as log:
            self.source = subprocess.Popen(
                ["ffmpeg", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi", "-i", PICTURE, "-pix_fmt", "bgra",
                 "-f", "rawvideo", "-"], stdout=subprocess.PIPE, stderr=log, env=env, start_new_session=True)
            self.shower = subprocess.Popen([player_bin, str(W), str(H), draw_log], stdin=self.source.stdout,
                                           stderr=log, env=env, start_new_session=True)
        self.source.stdout.close()
        self.env = env

    def window(self):
        out = subprocess.run(["xdotool", "search", "--name", "bench-screen-player"], env=self.env,
                             capture_output=True, text=True).stdout.split()
        return out[0] if out else None

    def lower(self):
        # Out of sight (this xdotool has no windowlower); it keeps drawing and logging meanwhile.
        subprocess.run(["xdotool", "windowunmap", "--sync", self.window()], env=self.env, capture_output=True)

    def raise_(self):
        w = self.window()
        subprocess.run(["xdotool", "windowmap", "--sync", w], env=self.env, capture_output=True)
        subprocess.run(["xdotool", "windowraise", w], env=self.env, capture_output=True)

    def take_focus(self):
        """Gives the player the keyboard focus, as a click on a window shown on top would; True when it has it."""
        w = self.window()
        if not w:
            return False
        subprocess.run(["xdotool", "windowfocus", "--sync", w], env=self.env, capture_output=True)
        now = subprocess.run(["xdotool", "getwindowfocus"], env=self.env, capture_output=True, text=True).stdout
        return now.strip() == w

    @contextlib.contextmanager
    def out_of_the_way(self):
        """Below the program's window while the host clicks in it."""
        self.lower()
        try:
            yield
        finally:
            self.raise_()

    def stop(self):
        for p in (self.source, self.shower):
            if p.poll() is None:
                p.terminate()
            with contextlib.suppress(subprocess.TimeoutExpired):
                p.wait(10)
            if p.poll() is None:
                p.kill()
                p.wait()


def pictures_in(path):
    try:
        b = pathlib.Path(path).read_bytes()
    except OSError:
        return 0
    n = 0
    i = b.find(b"\x00\x00\x01")
    while i >= 0 and i + 3 < len(b):
        n += (b[i + 3] & 0x1F) in (1, 5)
        i = b.find(b"\x00\x00\x01", i + 3)
    return n


def run_gstreamer(env, seconds, folder):
    path = pathlib.Path(folder) / "gst.h264"
    proc = subprocess.Popen(["gst-launch-1.0", "-q", "ximagesrc", "use-damage=false", "!",
                             f"video/x-raw,framerate={FPS}/1", "!", "videoconvert", "!", "x264enc",
                             "speed-preset=ultrafast", "tune=zerolatency", "threads=1", "!", "filesink",
                             "buffer-mode=unbuffered", f"location={path}"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    try:
        time.sleep(2)
        p0 = pictures_in(path)
        with CpuMeter(lambda: [proc.pid]) as cpu:
            time.sleep(seconds)
        fps = (pictures_in(path) - p0) / cpu.wall
    finally:
        proc.terminate()
        proc.wait(10)
    return cpu.cores, fps


PUBLISHER_PAGE = """<!doctype html><meta charset="utf-8"><title>publicador</title>
<script src="livekit-client.umd.js"></script>
<script>
"use strict";
const q = new URLSearchParams(location.search);
const report = (o) => fetch("/report", { method: "POST", body: JSON.stringify(o) }).catch(() => {});
(async () => {
  try {
    const stream = await navigator.mediaDevices.getDisplayMedia({ video: { width: %W%, height: %H%, frameRate: %FPS% }, audio: false });
    const track = stream.getVideoTracks()[0];
    const room = new LivekitClient.Room();
    await room.connect(q.get("url"), q.get("token"));
    const pub = await room.localParticipant.publishTrack(track, {
      source: LivekitClient.Track.Source.ScreenShare, videoCodec: "h264", simulcast: false,
      videoEncoding: { maxBitrate: %RATE%, maxFramerate: %FPS% } });
    setInterval(async () => {
      const o = { state: "publishing", settings: track.getSettings() };
      (await pub.track.sender.getStats()).forEach((s) => {
        if (s.type === "outbound-rtp" && s.kind === "video")
          Object.assign(o, { frames: s.framesEncoded, bytes: s.bytesSent, width: s.frameWidth, height: s.frameHeight,
                             encoder: s.encoderImplementation, limitation: s.qualityLimitationReason });
      });
      report(o);
    }, 1000);
  } catch (e) {
    report({ error: String(e) });
  }
})();
</script>""".replace("%W%", str(W)).replace("%H%", str(H)).replace("%FPS%", str(FPS)).replace("%RATE%", str(BITRATE))


class PageServer:
    """Serves the publisher page and livekit-client on loopback and keeps the page's last report."""

    def __init__(self):
        self.last = {}
        owner = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                if self.path.startswith("/livekit-client.umd.js"):
                    body, kind = LK_CLIENT.read_bytes(), "application/javascript"
                else:
                    body, kind = PUBLISHER_PAGE.encode(), "text/html; charset=utf-8"
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                n = int(self.headers.get("Content-Length", "0"))
                with contextlib.suppress(ValueError):
                    owner.last = json.loads(self.rfile.read(n))
                self.send_response(204)
                self.end_headers()

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}"

    def close(self):
        self.server.shutdown()


def lk_call(lk, method, path, body=None):
    return http(method, lk + path, body)


def lk_codes(lk, identity):
    tracks = lk_call(lk, "GET", f"/tracks?identity={identity}&kind=video&published=1")
    for t in tracks:
        return t["media"].get("codes", []), t["media"]
    return [], {}


def run_chromium(host, env, seconds, draw, folder, player, warmup=20):
    """Chromium shares the screen and publishes it to the media-server double."""
    if not LK_CLIENT.exists():
        raise StepFailed("livekit-client is not installed (scripts/setup.d/lk-js)")
    room = "banco-navegador"
    identity = "navegador"
    token = lk_call(host.lk, "POST", "/token", {"identity": identity, "room": room, "name": "Navegador"})["token"]
    url = lk_url_of(host)
    pages = PageServer()
    profile = pathlib.Path(folder) / "chromium-profile"
    profile.mkdir(parents=True, exist_ok=True)
    import urllib.parse
    address = f"{pages.base}/?url={urllib.parse.quote(url)}&token={urllib.parse.quote(token)}"
    log = open(host.out / "chromium.log", "ab")
    proc = subprocess.Popen(["chromium", "--no-sandbox", "--disable-gpu", "--no-first-run",
                             "--disable-background-networking", "--disable-component-update", "--disable-sync",
                             "--disable-extensions", f"--user-data-dir={profile}",
                             "--allow-loopback-in-peer-connection", "--auto-select-desktop-capture-source=Entire screen",
                             "--window-position=0,0", "--window-size=800,600", address],
                            stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=env, start_new_session=True)
    try:
        try:
            wait_for(lambda: pages.last.get("frames", 0) >= 10 or pages.last.get("error"), 90,
                     "Chromium to publish the screen")
        except StepFailed as err:
            raise StepFailed(f"{err}; the page says {pages.last}") from None
        if pages.last.get("error"):
            raise StepFailed(f"Chromium: {pages.last['error']}")
        player.raise_()  # above Chromium's own window
        wait_for(lambda: lk_codes(host.lk, identity)[1].get("frames", 0) >= 10, 90,
                 "the media server to decode Chromium's track")
        # Its bandwidth estimate starts low and climbs for a while.
        time.sleep(warmup)
        frames0, bytes0 = pages.last.get("frames", 0), pages.last.get("bytes", 0)
        t0 = time.monotonic()
        with CpuMeter(lambda: group_pids(proc.pid)) as cpu:
            time.sleep(seconds)
        t1 = time.monotonic()
        rss, pss = memory_kib(group_pids(proc.pid))
        last = dict(pages.last)
        codes, media = lk_codes(host.lk, identity)
        lat = draw.latencies(codes, t0, t1)
        return {"cpu": cpu.cores, "rss": rss, "pss": pss, "latency": lat,
                "fps": (last.get("frames", 0) - frames0) / (t1 - t0),
                "kbps": (last.get("bytes", 0) - bytes0) * 8 / 1000 / (t1 - t0),
                "size": f"{last.get('width')}x{last.get('height')}", "encoder": last.get("encoder", ""),
                "limitation": last.get("limitation", ""), "processes": len(group_pids(proc.pid))}
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(proc.pid, 15)
        with contextlib.suppress(subprocess.TimeoutExpired):
            proc.wait(15)
        with contextlib.suppress(ProcessLookupError):
            os.killpg(proc.pid, 9)
        log.close()
        pages.close()


def thread_ticks(pid):
    """CPU ticks of a process's threads, by thread name."""
    out = {}
    for task in pathlib.Path(f"/proc/{pid}/task").glob("*"):
        with contextlib.suppress(OSError):
            name = (task / "comm").read_text().strip()
            stat = (task / "stat").read_text()
            fields = stat[stat.rfind(")") + 2:].split()
            out[name] = out.get(name, 0) + int(fields[11]) + int(fields[12])
    return out


def encoded_fps(host, since, until):
    """Pictures a second our encoder put out between two wall-clock times, from its per-second log line."""
    import calendar
    total = 0.0
    for line in host.log_lines():
        if "] GPU: " not in line or not line.startswith("["):
            continue
        with contextlib.suppress(ValueError, IndexError):
            stamp = line[1:24]
            t = calendar.timegm(time.strptime(stamp[:19], "%Y-%m-%dT%H:%M:%S")) + float(stamp[19:23])
            if since + 1 <= t <= until:
                total += float(line.split("] GPU: ", 1)[1].split()[0])
    return total / max(until - since - 1, 1e-9)


def measure_host(host, seconds):
    threads0 = thread_ticks(host.pid)
    w0 = time.time()
    with CpuMeter(lambda: [host.pid]) as cpu:
        time.sleep(seconds)
    w1 = time.time()
    threads1 = thread_ticks(host.pid)
    cpu.threads = {k: (v - threads0.get(k, 0)) / os.sysconf("SC_CLK_TCK") / cpu.wall for k, v in threads1.items()}
    cpu.fps = encoded_fps(host, w0, w1)
    rss, pss = memory_kib([host.pid])
    return cpu, rss, pss


def host_figures(tag, cpu):
    figure(f"e2e_host_fps_{tag}", f"{cpu.fps:.1f}", "fps")
    if cpu.fps > 0:
        figure(f"e2e_host_cpu_per_picture_{tag}", f"{cpu.cores / cpu.fps * 1000:.2f}", "ms")
    # Where the time goes: the busiest threads.
    for name, cores in sorted(cpu.threads.items(), key=lambda x: -x[1])[:6]:
        if cores >= 0.01:
            figure(f"e2e_host_cpu_{tag}_thread_{name.replace(' ', '_')}", f"{cores:.3f}", "cores")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", default=str(TOP / "build" / "app" / "desk-cast-host"))
    parser.add_argument("--player", default=str(TOP / "build" / "bench" / "helpers" / "bench_screen_player"))
    parser.add_argument("--seconds", type=float, default=8)
    parser.add_argument("--out", default=str(TOP / "build" / "bench-e2e"))
    args = parser.parse_args()
    out = pathlib.Path(args.out)
    shutil.rmtree(out, ignore_errors=True)
    host = LiveHost(args.program, out, [])
    s = args.seconds
    try:
        say("área de trabalho")
        host.start_desktop()
        folder = tempfile.mkdtemp(prefix="dc-e2e-bench-", dir=host.tmp)
        draw = DrawLog(str(host.tmp / "draw.log"))
        player = Player(args.player, host.env, draw.path, out / "player.log")
        host.cleanups.callback(player.stop)
        wait_for(player.window, 30, "the picture on screen")
        time.sleep(2)
        say("GStreamer")
        g_cpu, g_fps = run_gstreamer(host.env, s, folder)
        figure("e2e_gstreamer_cpu", f"{g_cpu:.3f}", "cores")
        figure("e2e_gstreamer_fps", f"{g_fps:.1f}", "fps")
        if g_fps > 0:
            figure("e2e_gstreamer_cpu_per_picture", f"{g_cpu / g_fps * 1000:.2f}", "ms")

        say("programa e login")
        with player.out_of_the_way():
            host.start_program(log_filter="info,app::publisher=debug", quality=QUALITY)
            host.choose_screen()
        lk_call(host.lk, "POST", "/settings", {"read_codes": True})

        say("Chromium")
        try:
            c = run_chromium(host, host.env, s, draw, folder, player)
            figure("e2e_chromium_cpu", f"{c['cpu']:.3f}", "cores")
            figure("e2e_chromium_rss", f"{c['rss'] / 1024:.1f}", "MiB")
            figure("e2e_chromium_pss", f"{c['pss'] / 1024:.1f}", "MiB")
            figure("e2e_chromium_processes", c["processes"], "processes")
            figure("e2e_chromium_fps", f"{c['fps']:.1f}", "fps")
            figure("e2e_chromium_output", f"{c['kbps']:.0f}", "kbit/s")
            if c["fps"] > 0:
                figure("e2e_chromium_cpu_per_picture", f"{c['cpu'] / c['fps'] * 1000:.2f}", "ms")
            say(f"Chromium: {c['size']}, codificador {c['encoder']}, limitação {c['limitation']!r}")
            figure("e2e_chromium_server_latency_p50", f"{percentile(c['latency'], 0.5):.1f}", "ms")
            figure("e2e_chromium_server_latency_p95", f"{percentile(c['latency'], 0.95):.1f}", "ms")
            figure("e2e_chromium_server_latency_samples", len(c["latency"]), "frames")
        except StepFailed as err:
            say(f"Chromium não pôde ser medido: {err}")
            c = None

        say("no ar")
        with player.out_of_the_way():
            host.go_live()
        time.sleep(3)
        cpu0, rss0, pss0 = measure_host(host, s)
        figure("e2e_host_cpu_0_viewers", f"{cpu0.cores:.3f}", "cores")
        host_figures("0_viewers", cpu0)
        figure("e2e_host_rss_0_viewers", f"{rss0 / 1024:.1f}", "MiB")

        say("1 direto")
        viewers = []
        with player.out_of_the_way():
            viewers.append(host.add_code_viewer("Banco 1"))
        wait_for(lambda: len(viewers[0].report()["codes"]) > 30, 60, "the direct viewer to read 30 pictures")
        # The viewer's bandwidth estimate may start low and climb for a while: measure at the full rate. The
        # host heeds a direct viewer's estimate once it has been connected 5 s, so the rate counts after that.
        heeded = time.monotonic() + 7
        try:
            wait_for(lambda: time.monotonic() >= heeded and decoded_rate(viewers[0]) >= FPS * 0.8, 90,
                     "the direct viewer's full rate")
        except StepFailed:
            say(f"o espectador direto decodifica só {decoded_rate(viewers[0]):.1f} quadros/s; medindo assim mesmo")
        time.sleep(2)
        t0 = time.monotonic()
        cpu1, rss1, pss1 = measure_host(host, s)
        t1 = time.monotonic()
        lat1 = latencies_of(viewers, draw, t0, t1)
        figure("e2e_host_cpu_1_direct", f"{cpu1.cores:.3f}", "cores")
        host_figures("1_direct", cpu1)
        figure("e2e_host_rss_1_direct", f"{rss1 / 1024:.1f}", "MiB")
        figure("e2e_host_pss_1_direct", f"{pss1 / 1024:.1f}", "MiB")
        figure("e2e_direct_latency_p50", f"{percentile(lat1, 0.5):.1f}", "ms")
        figure("e2e_direct_latency_p95", f"{percentile(lat1, 0.95):.1f}", "ms")
        figure("e2e_direct_decoded_fps", f"{len(lat1) / (t1 - t0):.1f}", "fps")

        # The same with the focus on the picture shown on top, as when the user works there: the program's
        # window, out of focus, shows no live preview.
        say("1 direto, janela do programa sem foco")
        cpu1b = None
        if player.take_focus():
            time.sleep(2)
            cpu1b, _, _ = measure_host(host, s)
            figure("e2e_host_cpu_1_direct_background", f"{cpu1b.cores:.3f}", "cores")
            host_figures("1_direct_background", cpu1b)
        else:
            say("o foco não passou para a imagem: sem a medida em segundo plano")

        say("4 diretos")
        with player.out_of_the_way():
            for i in range(2, 5):
                viewers.append(host.add_code_viewer(f"Banco {i}"))
        wait_for(lambda: all(len(v.report()["codes"]) > 30 for v in viewers), 90,
                 "every direct viewer to read 30 pictures")
        time.sleep(2)
        t0 = time.monotonic()
        cpu4, rss4, _ = measure_host(host, s)
        t1 = time.monotonic()
        lat4 = latencies_of(viewers, draw, t0, t1)
        figure("e2e_host_cpu_4_direct", f"{cpu4.cores:.3f}", "cores")
        host_figures("4_direct", cpu4)
        figure("e2e_host_rss_4_direct", f"{rss4 / 1024:.1f}", "MiB")
        figure("e2e_direct_4_latency_p50", f"{percentile(lat4, 0.5):.1f}", "ms")
        figure("e2e_direct_4_latency_p95", f"{percentile(lat4, 0.95):.1f}", "ms")
        figure("e2e_direct_4_decoded_fps_per_viewer", f"{len(lat4) / 4 / (t1 - t0):.1f}", "fps")
        for v in viewers:
            v.stop()

        say("pelo servidor")
        guest = http("POST", f"{host.backend}/api/viewer/{host.sid}/join", {"name": "Banco sala"})["id"]
        import urllib.request
        req = urllib.request.Request(f"{host.backend}/api/streams/{host.sid}/requests/{guest}/server", data=b"",
                                     method="POST", headers={"Authorization": "Bearer banco"})
        urllib.request.urlopen(req, timeout=30).close()
        with player.out_of_the_way():
            host.accept(guest, "Banco sala")
        identity = f"anfitriao-{host.sid}"
        wait_for(lambda: len(lk_codes(host.lk, identity)[0]) > 30, 90, "the media server to decode our track")
        time.sleep(3)
        t0 = time.monotonic()
        cpus, rsss, psss = measure_host(host, s)
        t1 = time.monotonic()
        lats = draw.latencies(lk_codes(host.lk, identity)[0], t0, t1)
        figure("e2e_host_cpu_server", f"{cpus.cores:.3f}", "cores")
        host_figures("server", cpus)
        figure("e2e_host_rss_server", f"{rsss / 1024:.1f}", "MiB")
        figure("e2e_host_pss_server", f"{psss / 1024:.1f}", "MiB")
        figure("e2e_server_latency_p50", f"{percentile(lats, 0.5):.1f}", "ms")
        figure("e2e_server_latency_p95", f"{percentile(lats, 0.95):.1f}", "ms")
        figure("e2e_server_latency_samples", len(lats), "frames")

        # The base once more, with the program and its doubles closed: the speed of this machine drifts over a
        # run, so the ratios take the mean of the two.
        say("GStreamer de novo")
        host.app.stop()
        time.sleep(2)
        g_cpu2, g_fps2 = run_gstreamer(host.env, s, folder)
        figure("e2e_gstreamer_cpu_after", f"{g_cpu2:.3f}", "cores")
        figure("e2e_gstreamer_fps_after", f"{g_fps2:.1f}", "fps")
        g_base, g_base_fps = (g_cpu + g_cpu2) / 2, (g_fps + g_fps2) / 2
        figure("e2e_gstreamer_cpu_mean", f"{g_base:.3f}", "cores")

        # Ratios: ours over theirs (below 1 is less).
        def ratio(name, a, b):
            if b:
                figure(name, f"{a / b:.3f}", "ratio")
        ratio("e2e_cpu_1_direct_to_gstreamer", cpu1.cores, g_base)
        if cpu1.fps > 0 and g_base_fps > 0:
            ratio("e2e_cpu_per_picture_1_direct_to_gstreamer", cpu1.cores / cpu1.fps, g_base / g_base_fps)
        if cpu1b:
            ratio("e2e_cpu_1_direct_background_to_gstreamer", cpu1b.cores, g_base)
        if c:
            ratio("e2e_cpu_1_direct_to_chromium", cpu1.cores, c["cpu"])
            if cpu1.fps > 0 and c["fps"] > 0:
                ratio("e2e_cpu_per_picture_1_direct_to_chromium", cpu1.cores / cpu1.fps, c["cpu"] / c["fps"])
            if cpu1b:
                ratio("e2e_cpu_1_direct_background_to_chromium", cpu1b.cores, c["cpu"])
            ratio("e2e_cpu_server_to_chromium", cpus.cores, c["cpu"])
            if cpus.fps > 0 and c["fps"] > 0:
                ratio("e2e_cpu_per_picture_server_to_chromium", cpus.cores / cpus.fps, c["cpu"] / c["fps"])
            ratio("e2e_rss_1_direct_to_chromium", rss1, c["rss"])
            ratio("e2e_rss_server_to_chromium", rsss, c["rss"])
            ratio("e2e_pss_server_to_chromium", psss, c["pss"])
            ratio("e2e_direct_p95_to_chromium_server_p95", percentile(lat1, 0.95), percentile(c["latency"], 0.95))
            ratio("e2e_server_p95_to_chromium_server_p95", percentile(lats, 0.95), percentile(c["latency"], 0.95))
        return 0
    except Exception as err:
        say(f"falhou: {err}")
        import traceback
        traceback.print_exc()
        return 1
    finally:
        # The player's log of the pictures it showed stays with the program's, for reading a run again.
        with contextlib.suppress(OSError, NameError):
            shutil.copy(draw.path, out / "draw.log")
        host.close()


def decoded_rate(viewer, window=2.0):
    """Pictures a second the viewer decoded over the last `window` seconds."""
    now = time.monotonic()
    return sum(1 for t in viewer.report()["times"] if now - window <= t <= now) / window


def latencies_of(viewers, draw, t0, t1):
    out = []
    for v in viewers:
        r = v.report()
        out += draw.latencies(list(zip(r["codes"], r["times"])), t0, t1)
    return out


def lk_url_of(host):
    """The media server's plain signalling address, as the backend hands it to the host."""
    return http("GET", host.backend + "/_control/state")["livekit_url"]


if __name__ == "__main__":
    sys.exit(main())
