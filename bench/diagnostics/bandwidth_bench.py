#!/usr/bin/env python3
"""The diagnostic bandwidth test's download and upload figures through the
tunnel, next to curl moving the same bytes over the same path in the same
run, with iperf3 through the tunnel as the ceiling.

The bed is the tunnel table's application setup (krv-testgw in gw pushing
the route to corp, the daemon as shipped in dev, connected), with nginx in
corp as the bandwidth server: /download a static file (Range honoured),
/upload reads and drops the body, each wanting the bearer token.
krv_bench_bandwidth runs one direction of the test the way the daemon's
factory builds it (the HTTP client through utun0, dev's uplink up1 as the
active adapter whose counter it reads every 50 ms).

The test's figure is of link bytes, which include the tunnel's framing, so
curl's payload rate is scaled by the uplink bytes per payload byte that up1's
counters showed during curl's own run; the ratio test / scaled curl has the
target 0.95 to 1.08. Then tbf shapes gw's side of the uplink (dev1's egress,
the download direction) to --shaped-mbit and the download figure should lie
within 5 % of it.

Then the short downloads (--short-mb, --short-rounds each), which end
within the test's 5 s averaging: the figure next to what the samples give
when the span starts at the baseline (the sample taken before the request
went out: connecting, the request and the wait for the first byte averaged
in), next to curl's transfer phase (its bytes over the time from its first
byte to its last, scaled to link bytes like the rest) and iperf3. With
--rtt-ms the uplink is the WAN path of the tunnel table (krv-wan-relay, that
round trip, no loss; the gateway pushes the windows sized for it), where the
time before the first byte takes several round trips.

Needs root. Prints the tables and writes the figures as JSON (--out).
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tunnel"))
from tunnel_bench import (Failure, Harness, rpc_tcp_window_options, run, start_application,  # noqa: E402
                          transport_window_options)

CORP = "10.201.3.2"
PORT = 8080
TOKEN = "tok-bandwidth-bench"
BYTES_PER_MB = 1000000  # the test's megabyte
ECHO_MODULE = "/usr/lib/nginx/modules/ngx_http_echo_module.so"


def netns(ns, argv):
    return ["ip", "netns", "exec", ns] + argv


def counter(ns, interface, name):
    out = subprocess.run(netns(ns, ["cat", f"/sys/class/net/{interface}/statistics/{name}"]), capture_output=True,
                         text=True, check=True)
    return int(out.stdout.strip())


def start_nginx(h, ns, work, size_bytes):
    root = os.path.join(work, "www")
    os.makedirs(root, exist_ok=True)
    with open(os.path.join(root, "download"), "wb") as f:
        f.truncate(size_bytes)
    prefix = os.path.join(work, "nginx")
    os.makedirs(prefix, exist_ok=True)
    pid, conf = os.path.join(prefix, "nginx.pid"), os.path.join(prefix, "nginx.conf")
    temps = "".join(f"  {t}_temp_path {prefix}/{t};\n" for t in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    bearer = f'      if ($http_authorization != "Bearer {TOKEN}") {{ return 401; }}\n'
    with open(conf, "w") as f:
        f.write(f"load_module {ECHO_MODULE};\ndaemon off;\nmaster_process off;\nuser root root;\npid {pid};\n"
                f"error_log {prefix}/error.log;\nevents {{ worker_connections 64; }}\nhttp {{\n  access_log off;\n"
                f"{temps}  sendfile on;\n  client_max_body_size 0;\n  default_type application/octet-stream;\n"
                f"  server {{ listen {CORP}:{PORT}; root {root};\n"
                f"    location = /download {{\n{bearer}    }}\n"
                f"    location = /upload {{\n{bearer}      echo_read_request_body;\n      echo ok;\n    }}\n"
                f"    location = /latency {{\n{bearer}      return 200 ok;\n    }}\n  }}\n}}\n")
    h.spawn(ns, "nginx", ["nginx", "-p", prefix + "/", "-e", f"{prefix}/error.log", "-c", conf])
    h.wait_for("nginx in corp", lambda: os.path.exists(pid))


def test_figure(args, dev, direction, mb):
    """One direction of the bandwidth test: its figure in bytes per second."""
    out = subprocess.run(netns(dev, [os.path.join(args.bench_bin, "krv_bench_bandwidth"), "--server",
                                     f"http://{CORP}:{PORT}", "--token", TOKEN, "--adapter", "up1", "--direction",
                                     direction, "--mb", str(mb), "--seconds", str(args.seconds), "--tunnel", "utun0",
                                     "--dns", CORP]),
                         capture_output=True, text=True, timeout=args.seconds + 120)
    line = next((l for l in out.stdout.splitlines() if l.startswith("KRV_BENCH_JSON ")), None)
    if out.returncode != 0 or line is None:
        raise Failure(f"krv_bench_bandwidth {direction}: {out.returncode} {out.stderr[-600:]} {out.stdout[-400:]}")
    return json.loads(line[len("KRV_BENCH_JSON "):])


def curl_figure(dev, direction, mb, work):
    """curl moving the same payload: its payload rate, the uplink bytes per
    payload byte during its run and (downloads) the seconds to its first
    byte."""
    url = f"http://{CORP}:{PORT}/{direction}"
    argv = ["curl", "-sS", "-H", f"Authorization: Bearer {TOKEN}", "-o", "/dev/null"]
    if direction == "download":
        # The test asks for bytes=0-N: N + 1 bytes.
        argv += ["-r", f"0-{mb * BYTES_PER_MB}", "-w", "%{size_download} %{time_total} %{time_starttransfer}", url]
        name = "rx_bytes"
    else:
        body = os.path.join(work, "upload.bin")
        if not os.path.exists(body) or os.path.getsize(body) != mb * BYTES_PER_MB:
            with open(body, "wb") as f:
                f.truncate(mb * BYTES_PER_MB)
        argv += ["-T", body, "-w", "%{size_upload} %{time_total}", url]
        name = "tx_bytes"
    before = counter(dev, "up1", name)
    out = subprocess.run(netns(dev, argv), capture_output=True, text=True, timeout=900)
    after = counter(dev, "up1", name)
    if out.returncode != 0:
        raise Failure(f"curl {direction}: {out.returncode} {out.stderr[-400:]}")
    fields = out.stdout.split()
    size, seconds = int(float(fields[0])), float(fields[1])
    first = float(fields[2]) if len(fields) > 2 else 0.0
    return {"bytes": size, "seconds": seconds, "payload_bytes_per_second": size / seconds,
            "first_byte_seconds": first,
            "transfer_bytes_per_second": size / (seconds - first) if seconds > first else None,
            "uplink_bytes_per_payload_byte": (after - before) / size if size else None}


def iperf_ceiling(dev, seconds):
    """iperf3 through the tunnel each way, one stream: link-independent
    payload bits per second."""
    out = {}
    for direction, extra in (("download", ["-R"]), ("upload", [])):
        r = subprocess.run(netns(dev, ["iperf3", "-c", CORP, "-t", str(seconds), "-J"] + extra), capture_output=True,
                           text=True, timeout=seconds + 60)
        try:
            out[direction] = json.loads(r.stdout)["end"]["sum_received"]["bits_per_second"] / 8
        except (ValueError, KeyError):
            out[direction] = None
    return out


def whole_span_rate(trace):
    """The samples' rate from the baseline to the last sample."""
    if len(trace) < 2 or trace[-1][0] <= 0:
        return 0.0
    return trace[-1][1] / trace[-1][0]


def first_move_seconds(trace):
    """When the counter first moved: the end of the last idle interval."""
    for (t0, b0), (t1, b1) in zip(trace, trace[1:]):
        if b1 > b0:
            return t0
    return 0.0


def short_downloads(args, dev, work):
    """The short downloads, each next to curl's (same size) and iperf3."""
    rows = []
    for mb in args.short_mb:
        for _ in range(args.short_rounds):
            test = test_figure(args, dev, "download", mb)
            curl = curl_figure(dev, "download", mb, work)
            link = curl["uplink_bytes_per_payload_byte"] or 1.0
            transfer = (curl["transfer_bytes_per_second"] or 0.0) * link
            row = {"mb": mb, "test": test["bytesPerSecond"], "whole_span": whole_span_rate(test["trace"]),
                   "idle_before_seconds": first_move_seconds(test["trace"]),
                   "test_seconds": test["seconds"], "curl_transfer": transfer,
                   "curl_first_byte_seconds": curl["first_byte_seconds"],
                   "curl_total_scaled": curl["payload_bytes_per_second"] * link, "trace": test["trace"]}
            rows.append(row)
            print(f"  {mb} MB: test {row['test'] / 1e6:.1f} MB/s, from the baseline {row['whole_span'] / 1e6:.1f}, "
                  f"curl's transfer {transfer / 1e6:.1f}", flush=True)
    return rows


def summarise_short(rows, ceiling, rtt_ms):
    print(f"short downloads{f' over a {rtt_ms:g} ms round trip' if rtt_ms else ''} (iperf3 "
          f"{(ceiling or 0) / 1e6:.1f} MB/s):")
    print(f"{'MB':>5} {'test MB/s':>10} {'baseline':>9} {'idle s':>7} {'curl xfer':>10} {'1st byte s':>11} "
          f"{'test/curl':>10} {'baseline/curl':>14}")
    for r in rows:
        c = r["curl_transfer"] or float("nan")
        print(f"{r['mb']:>5} {r['test'] / 1e6:>10.1f} {r['whole_span'] / 1e6:>9.1f} {r['idle_before_seconds']:>7.3f} "
              f"{c / 1e6:>10.1f} {r['curl_first_byte_seconds']:>11.3f} {r['test'] / c:>10.3f} "
              f"{r['whole_span'] / c:>14.3f}")


def summarise(results, shaped_mbit):
    """The table: per way the test's figure, its own transfer's link average
    (what the figure's window is read from), curl's payload rate, the link
    bytes per payload byte, curl scaled, the ratio, and iperf3's ceiling."""
    print(f"{'way':10} {'test MB/s':>10} {'own avg':>8} {'curl MB/s':>10} {'x link':>7} {'scaled':>8} {'ratio':>6} "
          f"{'iperf3 MB/s':>12}")
    for direction in ("download", "upload"):
        r = results[direction]
        t = r["test"]
        own = t["range"] / t["seconds"] if t["seconds"] else 0.0
        ceiling = results["iperf3_bytes_per_second"].get(direction)
        print(f"{direction:10} {t['bytesPerSecond'] / 1e6:>10.1f} {own / 1e6:>8.1f} "
              f"{r['curl']['payload_bytes_per_second'] / 1e6:>10.1f} {r['curl']['uplink_bytes_per_payload_byte']:>7.3f} "
              f"{r['curl_scaled_bytes_per_second'] / 1e6:>8.1f} {r['ratio']:>6.3f} "
              f"{(ceiling or 0) / 1e6:>12.1f}   (target ratio 0.95 to 1.08)")
    s = results["shaped_download"]
    print(f"download shaped to {shaped_mbit} Mbit/s: {s['test']['bytesPerSecond'] * 8 / 1e6:.1f} Mbit/s "
          f"({s['deviation'] * 100:+.1f} %, target within 5 %)")


def long_transfers(args, dev, gw, work, results):
    """The main table: each way next to curl, iperf3, then the shaped
    download."""
    for direction in ("download", "upload"):
        test = test_figure(args, dev, direction, args.mb)
        curl = curl_figure(dev, direction, args.mb, work)
        scaled = curl["payload_bytes_per_second"] * curl["uplink_bytes_per_payload_byte"]
        results[direction] = {"test": test, "curl": curl, "curl_scaled_bytes_per_second": scaled,
                              "ratio": test["bytesPerSecond"] / scaled if scaled else None}
        print(f"  {direction}: test {test['bytesPerSecond'] / 1e6:.1f} MB/s, curl scaled {scaled / 1e6:.1f} MB/s",
              flush=True)
    results["iperf3_bytes_per_second"] = iperf_ceiling(dev, args.iperf_seconds)
    run(netns(gw, ["tc", "qdisc", "add", "dev", "dev1", "root", "tbf", "rate", f"{args.shaped_mbit}mbit",
                   "burst", "256kb", "latency", "50ms"]))
    shaped = test_figure(args, dev, "download", args.shaped_mb)
    target = args.shaped_mbit * 1e6 / 8
    results["shaped_download"] = {"test": shaped, "shaped_bytes_per_second": target,
                                  "deviation": shaped["bytesPerSecond"] / target - 1}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True, help="folder of krv-extensiond, krv-vpnctl and krv-testgw")
    parser.add_argument("--bench-bin", required=True, help="folder of krv_bench_bandwidth")
    parser.add_argument("--mb", type=int, default=1000, help="megabytes each way (the test's maxReceiveMB/maxSendMB)")
    parser.add_argument("--shaped-mb", type=int, default=300, help="megabytes of the shaped download")
    parser.add_argument("--seconds", type=int, default=60, help="the test's time limit each way")
    parser.add_argument("--shaped-mbit", type=int, default=200)
    parser.add_argument("--iperf-seconds", type=int, default=5)
    parser.add_argument("--out", default="build/bench/bandwidth.json")
    parser.add_argument("--testgw-option", action="append", default=[])
    parser.add_argument("--short-mb", type=lambda v: [int(x) for x in v.split(",") if x], default=[10, 50],
                        help="comma-separated sizes of the short downloads (empty: none)")
    parser.add_argument("--short-rounds", type=int, default=3)
    parser.add_argument("--short-only", action="store_true", help="only the short downloads")
    parser.add_argument("--rtt-ms", type=float, default=0,
                        help="the uplink as a WAN path of this round trip (0: the plain veth)")
    parser.add_argument("--wan-seed", type=int, default=27)
    args = parser.parse_args()
    # The windows the gateway pushes for a WAN path, as in the tunnel table.
    args.rpc_tcp_window, args.window_multiplier = 262144, "path"
    if os.geteuid() != 0:
        raise SystemExit("bandwidth bench: needs root (namespaces, TUN)")
    work = tempfile.mkdtemp(prefix="krv-bandwidth-bench-")
    h = Harness("bw", work)
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    results = {}
    dev = None
    try:
        path = (args.rtt_ms, 0) if args.rtt_ms else None
        options = rpc_tcp_window_options(args, path) + transport_window_options(args, path) if path else []
        bed = start_application(h, args, options, path)
        dev, gw, corp = bed["dev"], bed["gw"], bed["corp"]
        start_nginx(h, corp, work, (max([args.mb, args.shaped_mb] + args.short_mb) + 1) * BYTES_PER_MB)
        h.spawn(corp, "iperf3", ["iperf3", "-s", "-B", CORP])
        time.sleep(0.5)
        if args.short_mb:
            results["short_downloads"] = short_downloads(args, dev, work)
            results["short_iperf3_bytes_per_second"] = iperf_ceiling(dev, args.iperf_seconds).get("download")
        if not args.short_only:
            long_transfers(args, dev, gw, work, results)
    except (Failure, subprocess.SubprocessError, KeyboardInterrupt) as e:
        print(f"bandwidth bench: {e}", file=sys.stderr)
        h.close()
        raise SystemExit(1)
    finally:
        # The daemon's resolver file the bed made for dev.
        if dev:
            shutil.rmtree(f"/etc/netns/{dev}", ignore_errors=True)
        # The programs' output stays for a look after a failure; the
        # served and uploaded files go.
        shutil.rmtree(os.path.join(work, "www"), ignore_errors=True)
        if os.path.exists(os.path.join(work, "upload.bin")):
            os.remove(os.path.join(work, "upload.bin"))
    h.close()
    if args.short_mb:
        summarise_short(results["short_downloads"], results["short_iperf3_bytes_per_second"], args.rtt_ms)
    if not args.short_only:
        summarise(results, args.shaped_mbit)
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(args.out, "w") as f:
        json.dump(results, f, indent=2)


if __name__ == "__main__":
    main()
