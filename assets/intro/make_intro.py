#!/usr/bin/python3
"""Writes intro.json beside this file: the branded intro animation played over the main window.

512 × 512 px, 60 fps, frames 0 to 156; marker "in" (frames 0–95) brings the mascot onto a live screen,
marker "out" (frames 96–155) takes it away again. The track-matted layers ("eyes", "head") and their
mattes each hold at least two drawables: rlottie as packaged for Debian renders a matted layer with a
single drawable empty.

Run: /usr/bin/python3 assets/intro/make_intro.py [OUT.json]
"""
import json
import os
import sys

FRAMES = 156
IN_END = 96


def rgb(hex_text, alpha=1.0):
    h = hex_text.lstrip("#")
    return [round(int(h[i:i + 2], 16) / 255, 4) for i in (0, 2, 4)] + [alpha]


ACCENT = rgb("#fb7b28")
ACCENT_DEEP = rgb("#d9601a")
LIGHT = rgb("#f2efec")
LIGHT_SHADE = rgb("#ddd6cf")
DARK = rgb("#1c1a18")
PANEL = rgb("#24201e")
EDGE = rgb("#3a3431")
MUTED = rgb("#8f8780")
RED = rgb("#ff3b30")
WHITE = rgb("#ffffff")

EASE_OUT = ({"x": [0.2], "y": [1]}, {"x": [0.4], "y": [0]})
EASE_IN = ({"x": [0.6], "y": [1]}, {"x": [0.8], "y": [0]})
EASE_BACK = ({"x": [0.3], "y": [1.35]}, {"x": [0.5], "y": [0]})
EASE_IN_OUT = ({"x": [0.45], "y": [1]}, {"x": [0.55], "y": [0]})


def static(v):
    return {"a": 0, "k": v}


def keys(*frames):
    """frames: (t, value, ease) …; the last one holds."""
    out = []
    for n, (t, v, *ease) in enumerate(frames):
        k = {"t": t, "s": v if isinstance(v, list) else [v]}
        if n + 1 < len(frames):
            i, o = ease[0] if ease else EASE_IN_OUT
            k["i"], k["o"] = i, o
        out.append(k)
    return {"a": 1, "k": out}


def transform(p=(0, 0), a=(0, 0), s=(100, 100), r=0, o=100):
    def wrap(v, dims):
        if isinstance(v, dict):
            return v
        return static(list(v) + [0] * (dims - len(v)) if isinstance(v, (list, tuple)) else v)

    return {"o": wrap(o, 1), "r": wrap(r, 1), "p": wrap(p, 3), "a": wrap(a, 3), "s": wrap(s, 3)}


def group_tr(p=(0, 0), s=(100, 100), r=0, o=100):
    return {"ty": "tr", "p": p if isinstance(p, dict) else static(list(p)), "a": static([0, 0]),
            "s": s if isinstance(s, dict) else static(list(s)), "r": r if isinstance(r, dict) else static(r),
            "o": o if isinstance(o, dict) else static(o), "sk": static(0), "sa": static(0), "nm": "Transformar"}


def fill(color, opacity=100):
    return {"ty": "fl", "c": static(color), "o": opacity if isinstance(opacity, dict) else static(opacity), "r": 1,
            "nm": "Preenchimento"}


def stroke(color, width, opacity=100):
    return {"ty": "st", "c": static(color), "o": opacity if isinstance(opacity, dict) else static(opacity),
            "w": width if isinstance(width, dict) else static(width), "lc": 2, "lj": 2, "ml": 4, "nm": "Traço"}


def rect(w, h, radius=0, p=(0, 0)):
    return {"ty": "rc", "d": 1, "s": static([w, h]), "p": static(list(p)), "r": static(radius), "nm": "Retângulo"}


def ellipse(w, h, p=(0, 0)):
    return {"ty": "el", "d": 1, "s": static([w, h]), "p": static(list(p)), "nm": "Elipse"}


def path(points, closed=False, tangents=None):
    """points: [(x, y)]; tangents: optional [(in_x, in_y, out_x, out_y)] relative to each point."""
    tangents = tangents or [(0, 0, 0, 0)] * len(points)
    return {"ty": "sh", "d": 1, "nm": "Caminho", "ks": static({
        "i": [[t[0], t[1]] for t in tangents], "o": [[t[2], t[3]] for t in tangents],
        "v": [[x, y] for x, y in points], "c": closed})}


def group(name, items, tr=None):
    return {"ty": "gr", "nm": name, "it": items + [tr or group_tr()]}


def layer(ind, name, shapes, ks, parent=None, ty=4, **extra):
    out = {"ddd": 0, "ind": ind, "ty": ty, "nm": name, "sr": 1, "ks": ks, "ao": 0, "ip": 0, "op": FRAMES, "st": 0,
           "bm": 0}
    if ty == 4:
        out["shapes"] = shapes
    if parent is not None:
        out["parent"] = parent
    out.update(extra)
    return out


def build():
    IND = {name: n + 1 for n, name in enumerate([
        "headset", "eyes-fade-matte", "eyes", "head-fade-matte", "head", "head-rig",
        "live-ring", "live-dot", "flash", "screen-on", "screen"])}
    layers = []

    # The headset: a band over the head, two ear cups and a microphone boom (head-rig space, head at 0,0).
    band = group("arco", [
        path([(-78, 6), (0, -86), (78, 6)], tangents=[(0, 0, 0, -52), (-46, 0, 46, 0), (0, -52, 0, 0)]),
        stroke(ACCENT, 12)])
    cups = [group(f"fone-{side}", [rect(28, 56, 12, (x, 14)), fill(ACCENT_DEEP)])
            for side, x in (("esquerdo", -80), ("direito", 80))]
    boom = group("microfone", [
        path([(-80, 36), (-62, 74), (-24, 82)], tangents=[(0, 0, 0, 22), (-10, -8, 10, 8), (-12, 0, 0, 0)]),
        stroke(ACCENT, 6),
        ellipse(16, 16, (-22, 82)), fill(ACCENT)])
    layers.append(layer(IND["headset"], "headset", [band] + cups + [boom], transform(
        s=keys((26, [0, 0, 100], EASE_BACK), (44, [100, 100, 100]), (104, [100, 100, 100], EASE_IN),
               (120, [0, 0, 100])),
        o=keys((26, 0), (34, 100), (112, 100), (120, 0))), parent=IND["head-rig"]))

    # Eyes, faded in and out through their own matte.
    eye_matte = [group("véu", [rect(220, 90, 30, (0, 0)), fill(WHITE)]),
                 group("brilho", [ellipse(240, 60, (0, 0)), fill(WHITE)])]
    layers.append(layer(IND["eyes-fade-matte"], "eyes-fade-matte", eye_matte, transform(
        p=(256, 246), o=keys((30, 0), (44, 100), (106, 100), (118, 0))), td=1))
    eyes = [group(f"olho-{side}", [ellipse(22, 30, (x, 0)), fill(DARK),
                                   ellipse(7, 9, (x + 4, -6)), fill(WHITE)])
            for side, x in (("esquerdo", -30), ("direito", 30))]
    layers.append(layer(IND["eyes"], "eyes", eyes, transform(
        p=(0, -4),
        s=keys((58, [100, 100, 100]), (62, [100, 10, 100]), (66, [100, 100, 100]), (84, [100, 100, 100]),
               (88, [100, 10, 100]), (92, [100, 100, 100]))), parent=IND["head-rig"], tt=1))

    # The head, revealed by a matte that fades in from the bottom.
    head_matte = [group("véu", [rect(260, 240, 40, (0, 10)), fill(WHITE)]),
                  group("base", [ellipse(300, 120, (0, 100)), fill(WHITE)])]
    layers.append(layer(IND["head-fade-matte"], "head-fade-matte", head_matte, transform(
        p=(256, 250), o=keys((18, 0), (34, 100), (112, 100), (128, 0))), td=1))
    head = [
        group("orelha-esquerda", [ellipse(44, 52, (-58, -52)), fill(LIGHT_SHADE)]),
        group("orelha-direita", [ellipse(44, 52, (58, -52)), fill(LIGHT_SHADE)]),
        group("rosto", [ellipse(160, 148, (0, 0)), fill(LIGHT)]),
        group("bochechas", [ellipse(20, 12, (-48, 28)), ellipse(20, 12, (48, 28)), fill(ACCENT, 45)]),
        group("sorriso", [path([(-16, 34), (0, 44), (16, 34)], tangents=[(0, 0, 4, 6), (-8, 0, 8, 0), (-4, 6, 0, 0)]),
                          stroke(DARK, 4)]),
    ]
    layers.append(layer(IND["head"], "head", head, transform(), parent=IND["head-rig"], tt=1))

    # The rig moves the head, its eyes and headset together: up from behind the screen, and back down.
    layers.append(layer(IND["head-rig"], "head-rig", None, transform(
        p=keys((18, [256, 330, 0], EASE_BACK), (42, [256, 236, 0]), (70, [256, 242, 0]), (96, [256, 236, 0]),
               (112, [256, 236, 0], EASE_IN), (134, [256, 340, 0])),
        s=keys((18, [60, 60, 100], EASE_BACK), (42, [100, 100, 100]), (112, [100, 100, 100], EASE_IN),
               (134, [70, 70, 100]))), ty=3))

    # Live indicator on the screen's top-left corner: a pulsing dot and a ring that widens.
    ring_scale = keys((44, [100, 100, 100], EASE_OUT), (70, [280, 280, 100]), (71, [100, 100, 100], EASE_OUT),
                      (96, [280, 280, 100]))
    ring_opacity = keys((43, 0), (44, 90, EASE_OUT), (70, 0), (71, 90, EASE_OUT), (96, 0))
    layers.append(layer(IND["live-ring"], "live-ring", [
        group("anel", [ellipse(22, 22), stroke(RED, 3)]),
        group("anel-externo", [ellipse(30, 30), stroke(RED, 1.5, 50)])],
        transform(p=(-116, -72), s=ring_scale, o=ring_opacity), parent=IND["screen"]))
    layers.append(layer(IND["live-dot"], "live-dot", [
        group("ponto", [ellipse(18, 18), fill(RED)]),
        group("reflexo", [ellipse(6, 6, (-3, -3)), fill(WHITE, 60)])],
        transform(p=(-116, -72),
                  s=keys((40, [0, 0, 100], EASE_BACK), (50, [100, 100, 100]), (66, [125, 125, 100]),
                         (82, [100, 100, 100]), (96, [118, 118, 100]), (102, [100, 100, 100], EASE_IN),
                         (112, [0, 0, 100]))), parent=IND["screen"]))

    # A white burst when the screen comes on, and again when the mascot leaves.
    layers.append(layer(IND["flash"], "flash", [
        group("clarão", [ellipse(120, 120), fill(WHITE)]),
        group("halo", [ellipse(180, 180), fill(WHITE, 35)])],
        transform(s=keys((20, [0, 0, 100], EASE_OUT), (40, [260, 260, 100]), (41, [0, 0, 100]),
                         (100, [0, 0, 100], EASE_OUT), (116, [220, 220, 100])),
                  o=keys((20, 80, EASE_OUT), (40, 0), (99, 0), (100, 60, EASE_OUT), (116, 0))),
        parent=IND["screen"]))

    # The lit picture of the screen.
    layers.append(layer(IND["screen-on"], "screen-on", [
        group("luz", [rect(272, 168, 10), fill(ACCENT)]),
        group("faixas", [rect(272, 40, 0, (0, 64)), fill(ACCENT_DEEP, 70),
                         rect(120, 10, 5, (-60, -56)), fill(LIGHT, 50)])],
        transform(o=keys((10, 0), (24, 88), (118, 88), (134, 0))), parent=IND["screen"]))

    # The monitor.
    layers.append(layer(IND["screen"], "screen", [
        group("moldura", [rect(300, 196, 18), fill(PANEL), stroke(EDGE, 4)]),
        group("pé", [rect(80, 14, 6, (0, 116)), fill(EDGE), rect(24, 26, 0, (0, 104)), fill(MUTED)])],
        transform(p=(256, 300),
                  s=keys((0, [0, 0, 100], EASE_BACK), (18, [100, 100, 100]), (132, [100, 100, 100], EASE_IN),
                         (150, [0, 0, 100])),
                  o=keys((0, 0), (8, 100), (142, 100), (150, 0)))))

    return {
        "v": "5.7.4", "fr": 60, "ip": 0, "op": FRAMES, "w": 512, "h": 512, "nm": "Lumora Stream - vinheta",
        "ddd": 0, "assets": [], "layers": layers,
        "markers": [{"tm": 0, "cm": "in", "dr": IN_END}, {"tm": IN_END, "cm": "out", "dr": FRAMES - IN_END}],
    }


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "intro.json")
    with open(out, "w", encoding="utf-8") as f:
        json.dump(build(), f, ensure_ascii=False, separators=(",", ":"))
        f.write("\n")


if __name__ == "__main__":
    main()
