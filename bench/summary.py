#!/usr/bin/python3
"""Runs the benchmarks that matter for how the product feels and prints one table: each figure
beside its aim, with the machine's load when it was measured, and the ratios of things measured
side by side in one run.

    bench/summary.py [BUILD_DIR] [--quick]

BUILD_DIR is a Release build with the benchmarks (`make bench` makes build/bench). --quick runs
fewer frames, shorter floods, fewer devices, fewer keystrokes and a shorter scroll; the figures
are then rougher. The typing scenario needs Xvfb, xterm and xclock (scripts/install-deps). Needs only the
Python standard library.
"""

import json
import os
import re
import subprocess
import sys
import tempfile


def load_average():
    return os.getloadavg()[0]


def run(argv):
    done = subprocess.run(argv, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        sys.stderr.write(done.stdout + done.stderr)
        raise SystemExit(f"falló: {' '.join(argv)}")
    return done.stdout


def google_bench(program, pattern):
    """name -> the benchmark's JSON entry, for the benchmarks whose names match `pattern`."""
    out = run([program, f"--benchmark_filter={pattern}", "--benchmark_format=json"])
    return {b["name"]: b for b in json.loads(out)["benchmarks"]}


def milliseconds(entry):
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[entry["time_unit"]]
    return entry["real_time"] * scale


def number(pattern, text, group=1):
    match = re.search(pattern, text, re.MULTILINE)
    if not match:
        raise SystemExit(f"no encuentro «{pattern}» en la salida de e2e_bench:\n{text}")
    return float(match.group(group).replace(",", "."))


def load_bench(bench_dir, *args):
    """Output of one load_bench scenario against a server of its own."""
    return run([os.path.join(bench_dir, "load", "load_bench"), *args])


def figure(pattern, text):
    """The groups of `pattern` in a load_bench output, as numbers."""
    match = re.search(pattern, text, re.MULTILINE)
    if not match:
        raise SystemExit(f"no encuentro «{pattern}» en la salida de load_bench:\n{text}")
    return [float(g) for g in match.groups()]


def server_load(bench_dir, quick, t):
    """The rendezvous server under load: floods at its door, devices held, look-ups, lock-out."""
    # The Initial flood at 1000 a second while a legitimate client probes every 250 ms.
    load = load_average()
    seconds = 6 if quick else 30
    out = load_bench(bench_dir, "--scenario", "initials", "--count", str(1000 * seconds),
                     "--seconds", str(seconds))
    (peak,) = figure(r"^servidor: RSS [\d.]+ MB al empezar, pico ([\d.]+) MB", out)
    tries, failed = figure(r"^cliente legítimo: (\d+) intentos, (\d+) fallidos", out)
    p50, p95, worst = figure(r"primera respuesta mediana ([\d.]+) ms, p95 ([\d.]+) ms, "
                             r"máx ([\d.]+) ms", out)
    t.row(f"inundación de Initials ({1000 * seconds} en {seconds} s): RSS pico del servidor",
          f"{peak:.0f} MB", "< 150 MB", peak < 150, load)
    t.row("  sonda legítima mientras tanto", f"p50 {p50:.0f} / p95 {p95:.0f} / máx {worst:.0f}"
          f" ms, {failed:.0f} de {tries:.0f} fallidas", "p95 ≤ 200 ms, ninguna fallida",
          p95 <= 200 and failed == 0, load)

    load = load_average()
    out = load_bench(bench_dir, "--scenario", "garbage", "--count", str(10_000 * seconds),
                     "--seconds", str(seconds))
    cpu_s, share = figure(r"^servidor: CPU ([\d.]+) s durante la carga \((\d+) %", out)
    t.row(f"datagramas basura ({10_000 * seconds} en {seconds} s): CPU del servidor",
          f"{cpu_s:.1f} s ({share:.0f} % de un núcleo)", "", None, load)

    # Proven handshakes that then go silent, from 1000 addresses: the legitimate client's wait.
    load = load_average()
    out = load_bench(bench_dir, "--scenario", "stalled", "--count", str(100 * seconds),
                     "--seconds", str(seconds))
    tries, failed, quick_ones = figure(r"^cliente legítimo: (\d+) intentos, (\d+) fallidos, "
                                       r"\d+ con respuesta en 200 ms, (\d+) conectados en 1 s", out)
    p50, p95, worst = figure(r"acuerdo mediana ([\d.]+) ms, p95 ([\d.]+) ms, máx ([\d.]+) ms",
                             out)
    t.row(f"acuerdos probados y mudos ({100 * seconds} en {seconds} s desde 1000 direcciones): "
          "conexión del cliente legítimo", f"p50 {p50:.0f} / p95 {p95:.0f} / máx {worst:.0f} ms,"
          f" {failed:.0f} de {tries:.0f} fallidas", "todas en ≤ 1 s",
          failed == 0 and quick_ones == tries, load)

    # Handshakes that fail at once (refused transport parameters), 1000 a second from one address.
    load = load_average()
    out = load_bench(bench_dir, "--scenario", "refused", "--count", str(1000 * seconds),
                     "--seconds", str(seconds))
    start, peak = figure(r"^servidor: RSS ([\d.]+) MB al empezar, pico ([\d.]+) MB", out)
    t.row(f"acuerdos fallidos al instante ({1000 * seconds} en {seconds} s desde una dirección):"
          " RSS del servidor", f"{start:.0f} MB → pico {peak:.0f} MB", "pico < 40 MB", peak < 40,
          load)

    # Devices registered and idle; the quick run scales its per-device figure to 10 000.
    load = load_average()
    count = 1000 if quick else 10_000
    out = load_bench(bench_dir, "--scenario", "devices", "--count", str(count), "--seconds",
                     "5" if quick else "10", "--after", "15")
    held, asked = figure(r"^registro: (\d+) de (\d+) registrados", out)
    before, peak, per_kb = figure(r"^servidor: RSS ([\d.]+) MB antes, pico ([\d.]+) MB con "
                                  r"todos registrados .*; ([\d.]+) KB por dispositivo", out)
    (after,) = figure(r"^servidor: RSS ([\d.]+) MB [\d.]+ s después de cerrarlos", out)
    ten_thousand = before + per_kb * 10_000 / 1024
    t.row(f"servidor con {asked:.0f} dispositivos registrados e inactivos",
          f"{held:.0f} registrados, RSS {peak:.0f} MB ({per_kb:.0f} KB cada uno; 10 000: "
          f"{ten_thousand:.0f} MB); tras cerrarlos {after:.0f} MB", "10 000 en ≤ 1 GB",
          held == asked and ten_thousand <= 1024, load)

    load = load_average()
    out = load_bench(bench_dir, "--scenario", "lookups", "--seconds", "3" if quick else "10")
    (one_cut,) = figure(r"^una conexión: .*la primera rechazada fue la nº (\d+)", out)
    (address_cut,) = figure(r"^una dirección, .*la primera rechazada fue la nº (\d+)", out)
    (refusals,) = figure(r"^sin pausa: .*rechazadas por límite \(([\d.]+) por segundo\)", out)
    t.row("consultas con los límites por defecto", f"corte en la nº {one_cut:.0f} de una "
          f"conexión y la nº {address_cut:.0f} de una dirección; {refusals:.0f} rechazos/s",
          "corte tras 60 y 240 por minuto", one_cut == 61 and address_cut == 241, load)
    load = load_average()
    out = load_bench(bench_dir, "--scenario", "lookups", "--raised", "--seconds",
                     "3" if quick else "10")
    (served,) = figure(r"^sin pausa: .*: \d+ atendidas \(([\d.]+) por segundo\)", out)
    (cpu_us,) = figure(r"^servidor: CPU .* ([\d.]+) µs por respuesta", out)
    t.row("consultas/s con los límites elevados", f"{served:.0f}/s, {cpu_us:.0f} µs de CPU del "
          "servidor cada una", "", None, load)

    # Fresh keys from a few addresses flood a host, three rounds of each kind; its viewer, new to
    # it and at an address of its own, must get in every time.
    load = load_average()
    out = load_bench(bench_dir, "--scenario", "lockout")
    summaries = re.findall(r"^resumen «(.+)»: el visor entró en (\d+) de (\d+) rondas"
                           r"(?:; túnel unido en mediana ([\d.]+) ms, máx ([\d.]+) ms)?", out,
                           re.MULTILINE)
    if not summaries:
        raise SystemExit(f"no encuentro «resumen» en la salida de load_bench:\n{out}")
    for name, joined, rounds, median, worst in summaries:
        every = joined == rounds
        figures = f"entró en {joined} de {rounds} rondas"
        if median:
            figures += f"; túnel unido en {float(median):.0f} ms (máx {float(worst):.0f} ms)"
        t.row(f"visor tras una inundación de connect ({name}, por ronda)", figures,
              "el visor entra siempre", every, load)


def e2e(bench_dir, fps, frames, link=None, profile=None):
    """Figures of one end-to-end run."""
    argv = [os.path.join(bench_dir, "e2e", "e2e_bench"), "--fps", str(fps), "--frames",
            str(frames)]
    if link:
        argv += ["--link", link, "--profile", profile]
    load = load_average()
    out = run(argv)
    decoded = number(r"^fotogramas decodificados\s+(\d+)", out)
    cpu = re.search(r"^CPU: servidor ([\d.]+) s, comparte ([\d.]+) s, visor ([\d.]+) s", out,
                    re.MULTILINE)
    if not cpu:
        raise SystemExit(f"no encuentro la línea de CPU en la salida de e2e_bench:\n{out}")
    server_s, host_s, viewer_s = (float(v) for v in cpu.groups())
    return {
        "load": load,
        "fps": number(r"^por segundo, tras el primer s\s+([\d.]+)", out),
        "p50": number(r"^latencia captura→decodificado mediana ([\d.]+) ms", out),
        "p99": number(r"^latencia captura→decodificado .* p99 ([\d.]+) ms", out),
        "gap": number(r"^pausa más larga entre dos\s+([\d.]+) ms", out),
        "host_ms": 1000 * host_s / decoded,
        "viewer_ms": 1000 * viewer_s / decoded,
        "server_ms": 1000 * server_s / decoded,
        "encode_ms": number(r"^codificación sola \(mediana\)\s+([\d.]+) ms", out),
        "decode_ms": number(r"^decodificación sola \(mediana\)\s+([\d.]+) ms", out),
    }


def typing(bench_dir, quick, t):
    """Typing into a shared terminal and scrolling it, on a desktop of its own, on the three
    emulated uplinks, with the JPEG offer and the VP9 one."""
    texts = {"lan": "100 Mbit/s 10 ms", "home": "20 Mbit/s 40 ms", "poor": "5 Mbit/s 80 ms"}
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "typing.json")
        run([os.path.join(bench_dir, "e2e", "typing_bench"), "--json", path,
             *(["--quick"] if quick else [])])
        with open(path, encoding="utf-8") as f:
            figures = json.load(f)
    for r in figures["runs"]:
        got = r["host_stream"] if r["host_stream"] == r["viewer_stream"] else \
            f"{r['host_stream']}/{r['viewer_stream']}"
        stream = r["asked"] if got == r["asked"] else f"pedido {r['asked']}, imagen {got}"
        kb = "—" if r["bytes_per_key"] is None else f"{r['bytes_per_key'] / 1000:.0f}"
        floor = "" if r["floor_ms"] is None else f", suelo {r['floor_ms']:.0f} ms"
        t.row(f"teclear, subida {texts.get(r['profile'], r['profile'])}, {stream}",
              f"{kb} KB/tecla, p50 {r['key_p50_ms']:.0f} / p90 {r['key_p90_ms']:.0f} ms{floor}"
              f" ({r['keys_shown']} de {r['keys']} teclas)", "", None, r["load"])
        mbit = "" if r["scroll_mbit_per_s"] is None else f", {r['scroll_mbit_per_s']:.1f} Mbit/s"
        t.row(f"  desplazar {figures['scroll_s']} s", f"{r['scroll_updates_per_s']:.1f} act./s"
              f"{mbit}; CPU/imagen comparte {r['scroll_host_cpu_ms_per_picture']:.0f} / visor "
              f"{r['scroll_viewer_cpu_ms_per_picture']:.0f} ms")


class Table:
    def __init__(self):
        self.rows = []

    def row(self, figure, measured, aim="", met=None, load=None):
        state = "" if met is None else ("cumplido" if met else "NO cumplido")
        load_text = "" if load is None else f"{load:.2f}"
        self.rows.append((figure, measured, aim, state, load_text))

    def print(self):
        head = ("cifra", "medido", "objetivo", "", "carga")
        widths = [max(len(r[i]) for r in self.rows + [head]) for i in range(5)]
        line = "  ".join("{:<%d}" % w for w in widths)
        print(line.format(*head).rstrip())
        print(line.format(*("-" * w for w in widths)).rstrip())
        for r in self.rows:
            print(line.format(*r).rstrip())


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    quick = "--quick" in sys.argv
    build = args[0] if args else "build/bench"
    bench_dir = os.path.join(build, "bench")
    cores = os.cpu_count()
    t = Table()

    # Loopback, three rates.
    runs = {}
    for fps, frames in ((60, 300 if quick else 900), (30, 150 if quick else 450),
                        (10, 60 if quick else 200)):
        runs[fps] = e2e(bench_dir, fps, frames)
    r60 = runs[60]
    t.row("fotogramas/s a --fps 60", f"{r60['fps']:.1f}", "60.0 sostenido",
          r60["fps"] >= 59.5, r60["load"])
    for fps in (60, 30, 10):
        r = runs[fps]
        aim, met = ("p50 ≤ 14 ms, p99 ≤ 25 ms", r["p50"] <= 14 and r["p99"] <= 25) \
            if fps == 60 else ("", None)
        t.row(f"latencia captura→decodificado, --fps {fps}", f"p50 {r['p50']:.1f} / p99 "
              f"{r['p99']:.1f} ms", aim, met, r["load"])
    t.row("CPU del visor por fotograma (--fps 60)", f"{r60['viewer_ms']:.1f} ms", "≤ 6.5 ms",
          r60["viewer_ms"] <= 6.5, r60["load"])
    t.row("  frente a decodificar solo", f"{r60['viewer_ms'] / r60['decode_ms']:.2f} ×"
          f" ({r60['decode_ms']:.1f} ms)")
    t.row("CPU de quien comparte por fotograma (--fps 60)", f"{r60['host_ms']:.1f} ms",
          "≤ 7 ms", r60["host_ms"] <= 7, r60["load"])
    t.row("  frente a codificar solo", f"{r60['host_ms'] / r60['encode_ms']:.2f} ×"
          f" ({r60['encode_ms']:.1f} ms)")
    t.row("CPU del servidor por fotograma (--fps 60)", f"{r60['server_ms']:.1f} ms", "", None,
          r60["load"])

    # The relay, against sending straight to the server.
    load = load_average()
    relay = google_bench(os.path.join(bench_dir, "rendezvous", "rendezvous_bench"), ".")
    through = next(v for k, v in relay.items() if k.startswith("BM_RelayThroughServer"))
    direct = next(v for k, v in relay.items() if k.startswith("BM_DirectToServer"))
    per_mb = through["server_cpu_ms_per_MB"]
    t.row("CPU del servidor por MB retransmitido", f"{per_mb:.1f} ms ({1000 / per_mb:.0f} MB/s"
          " por núcleo)", "≤ 4 ms (≥ 250 MB/s por núcleo)", per_mb <= 4, load)
    t.row("  frente a enviar directo al servidor",
          f"{per_mb / direct['server_cpu_ms_per_MB']:.2f} × CPU, "
          f"{through['MB/s']:.0f} / {direct['MB/s']:.0f} MB/s")

    # Coding and the record layer against the bare libraries.
    load = load_average()
    media = google_bench(os.path.join(bench_dir, "media", "media_bench"),
                         "BM_EncodeFrame/1920/1080|BM_BareLibjpeg")
    ours = next(v for k, v in media.items() if k.startswith("BM_EncodeFrame"))
    bare = next(v for k, v in media.items() if k.startswith("BM_BareLibjpeg"))
    t.row("codificar 1920x1080 q75", f"{milliseconds(ours):.1f} ms", "", None, load)
    t.row("  frente a libjpeg-turbo solo", f"{ours['real_time'] / bare['real_time']:.2f} ×")
    # The VP9 stream's codec on synthetic 1920x1080 desktops (speed 8, two threads).
    load = load_average()
    vp9 = google_bench(os.path.join(bench_dir, "vp9", "vp9_bench"),
                       "BM_Vp9Encode/scene:[12]/speed:8/threads:2|BM_Vp9Decode/scene:[12]/threads:2")
    for scene, text in (("1", "tecla"), ("2", "terminal desplazado")):
        enc = next(v for k, v in vp9.items() if k.startswith(f"BM_Vp9Encode/scene:{scene}/"))
        dec = next(v for k, v in vp9.items() if k.startswith(f"BM_Vp9Decode/scene:{scene}/"))
        t.row(f"VP9 1920x1080, {text}",
              f"codificar {milliseconds(enc):.1f} ms ({enc['cpu_ms']:.1f} ms de CPU), "
              f"{enc['bytes'] / 1000:.1f} KB; descodificar {milliseconds(dec):.1f} ms", "", None,
              load)
    records = google_bench(os.path.join(bench_dir, "secure", "secure_bench"), ".")
    raw = next(v for k, v in records.items() if k.startswith("BM_RawLibsodiumSealOpen"))
    layer = next(v for k, v in records.items() if k.startswith("BM_RecordLayerSealOpen"))
    t.row("registro cifrado (sellar + abrir)", f"{milliseconds(layer):.2f} ms", "", None,
          load)
    t.row("  frente a libsodium solo", f"{layer['real_time'] / raw['real_time']:.2f} ×")

    # Emulated links at --fps 10.
    frames = {"lan": 100 if quick else 300, "home": 60 if quick else 300,
              "poor": 30 if quick else 100}
    for side, where in (("host", "subida de quien comparte"), ("viewer", "bajada del visor")):
        for profile, text in (("lan", "100 Mbit/s 10 ms"), ("home", "20 Mbit/s 40 ms"),
                              ("poor", "5 Mbit/s 80 ms 1 %")):
            r = e2e(bench_dir, 10, frames[profile], side, profile)
            aim, met = "", None
            if profile == "home":
                aim, met = "p50 ≤ 220 ms", r["p50"] <= 220
            elif profile == "poor":
                aim, met = "pausa ≤ 1 s", r["gap"] <= 1000
            t.row(f"{where}, {text}", f"{r['fps']:.1f}/s, p50 {r['p50']:.0f} / p99 "
                  f"{r['p99']:.0f} ms, pausa {r['gap']:.0f} ms", aim, met, r["load"])

    typing(bench_dir, quick, t)

    server_load(bench_dir, quick, t)

    print(f"Kalondra: resumen de las mediciones ({cores} núcleos"
          f"{', rápido' if quick else ''})\n")
    t.print()


if __name__ == "__main__":
    main()
