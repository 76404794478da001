#!/usr/bin/env python3
"""The ping and traceroute engines next to iputils ping and traceroute, in
the same run, on the same paths.

The bed is the tunnel table's application setup (krv-testgw in gw pushing
the routes to corp, r1 and far and re-originating ICMP, the daemon as
shipped in dev, connected) with the probe path behind corp: r1 on
10.201.4.0/24 and far on 10.201.5.0/24, ICMP rate limits off.

Ping: --count echoes every --interval-ms to far through the tunnel and to
the gateway's uplink address outside it; krv_bench_probes (the ping engine)
and `ping -i` alternate, --rounds times each. Reported: p50 and p99 RTT
(the engine's whole milliseconds, and the microseconds its program measured
around the engine's socket), and loss; the targets are p50 within 0.2 ms and
p99 within 1 ms of ping's, equal loss.

Traceroute to far: per-hop median RTT of the engine next to `traceroute -I
-n`'s (target within 0.5 ms); and the pacing of 500 ms echoes (target:
jitter under 5 ms).

Needs root. Prints one table and writes the figures as JSON (--out).
"""

import argparse
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tunnel"))
from tunnel_bench import Failure, Harness, run, start_application  # noqa: E402


def percentile(values, p):
    if not values:
        return None
    ordered = sorted(values)
    k = min(len(ordered) - 1, max(0, int(round(p / 100.0 * (len(ordered) - 1)))))
    return ordered[k]


def netns(ns, argv):
    return ["ip", "netns", "exec", ns] + argv


def add_probe_path(h, gw, corp):
    """r1 and far behind corp, as the test bed builds them."""
    r1, far = h.namespace("r1"), h.namespace("far")
    h.link(corp, "r1p", "10.201.4.1/24", r1, "cp0", "10.201.4.2/24")
    h.link(r1, "farp", "10.201.5.1/24", far, "r0", "10.201.5.2/24")
    router = "sysctl -qw net.ipv4.ip_forward=1 net.ipv4.icmp_ratemask=0"
    run(netns(corp, ["sh", "-c", router + " && ip route add 10.201.5.0/24 via 10.201.4.2"]))
    run(netns(r1, ["sh", "-c", router + " && ip route add default via 10.201.4.1"]))
    run(netns(far, ["sh", "-c", "sysctl -qw net.ipv4.icmp_ratemask=0 && ip route add default via 10.201.5.1"]))
    run(netns(gw, ["sh", "-c", "sysctl -qw net.ipv4.icmp_ratemask=0 && ip route add 10.201.4.0/23 via 10.201.3.2"]))
    return r1, far


def engine_ping(args, dev, target, count, interval_ms, tunnel_mode):
    out = subprocess.run(netns(dev, [os.path.join(args.bench_bin, "krv_bench_probes"), "ping", target, str(count),
                                     str(interval_ms), str(tunnel_mode)]),
                         capture_output=True, text=True, timeout=count * (interval_ms + 1000) / 1000 + 60)
    ms, us, lost = [], [], 0
    for line in out.stdout.splitlines():
        parts = line.split()
        if parts and parts[0] == "echo":
            ms.append(float(parts[2]))
            if int(parts[3]) >= 0:
                us.append(int(parts[3]) / 1000.0)
        elif parts and parts[0] == "lost":
            lost += 1
    return {"rtt_ms": ms, "rtt_measured_ms": us, "lost": lost, "sent": len(ms) + lost}


def system_ping(dev, target, count, interval_ms):
    out = subprocess.run(netns(dev, ["ping", "-n", "-c", str(count), "-i", str(interval_ms / 1000.0), "-W", "1",
                                     target]), capture_output=True, text=True,
                         timeout=count * (interval_ms + 1000) / 1000 + 60)
    rtts = [float(m) for m in re.findall(r"time=([\d.]+) ms", out.stdout)]
    return {"rtt_ms": rtts, "lost": count - len(rtts), "sent": count}


def engine_traceroute(args, dev, target):
    out = subprocess.run(netns(dev, [os.path.join(args.bench_bin, "krv_bench_probes"), "traceroute", target, "8",
                                     "0"]), capture_output=True, text=True, timeout=120)
    hops = {}
    for line in out.stdout.splitlines():
        _, hop, address, rtt = line.split()
        if float(rtt) >= 0:
            hops.setdefault(int(hop), {"responders": set(), "rtts": []})
            hops[int(hop)]["responders"].add(address)
            hops[int(hop)]["rtts"].append(float(rtt))
    return hops


def system_traceroute(dev, target):
    out = subprocess.run(netns(dev, ["traceroute", "-I", "-n", "-q", "3", "-w", "1", "-m", "8", target]),
                         capture_output=True, text=True, timeout=120)
    hops = {}
    for line in out.stdout.splitlines()[1:]:
        fields = line.split()
        if not fields:
            continue
        hop = int(fields[0])
        responders = set(re.findall(r"\d+\.\d+\.\d+\.\d+", line))
        rtts = [float(m) for m in re.findall(r"([\d.]+) ms", line)]
        hops[hop] = {"responders": responders, "rtts": rtts}
    return hops


def engine_pacing(args, dev, target):
    out = subprocess.run(netns(dev, [os.path.join(args.bench_bin, "krv_bench_probes"), "pace", target, "10", "500",
                                     "0"]), capture_output=True, text=True, timeout=60)
    sent = [int(line.split()[2]) / 1000.0 for line in out.stdout.splitlines() if line.startswith("sent")]
    gaps = [b - a for a, b in zip(sent, sent[1:])]
    return max((abs(g - 500.0) for g in gaps), default=None)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True, help="folder of krv-extensiond, krv-vpnctl and krv-testgw")
    parser.add_argument("--bench-bin", required=True, help="folder of krv_bench_probes")
    parser.add_argument("--count", type=int, default=200)
    parser.add_argument("--interval-ms", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--out", default="build/bench/probes.json")
    parser.add_argument("--testgw-option", action="append", default=[])
    args = parser.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("probes bench: needs root (namespaces, TUN, raw ICMP sockets)")
    work = tempfile.mkdtemp(prefix="krv-probes-bench-")
    h = Harness("probes", work)
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    results = {}
    try:
        bed = start_application(h, args, ["--push-route", "10.201.4.0/24", "--push-route", "10.201.5.0/24"])
        dev, gw, corp = bed["dev"], bed["gw"], bed["corp"]
        add_probe_path(h, gw, corp)
        for road, target, mode in (("tunnel", "10.201.5.2", 0), ("outside", "10.201.1.1", 1)):
            engine = {"rtt_ms": [], "rtt_measured_ms": [], "lost": 0, "sent": 0}
            system = {"rtt_ms": [], "lost": 0, "sent": 0}
            for _ in range(args.rounds):
                e = engine_ping(args, dev, target, args.count, args.interval_ms, mode)
                s = system_ping(dev, target, args.count, args.interval_ms)
                for k in ("rtt_ms", "rtt_measured_ms"):
                    engine[k] += e[k]
                system["rtt_ms"] += s["rtt_ms"]
                for k in ("lost", "sent"):
                    engine[k] += e[k]
                    system[k] += s[k]
            results[road] = {
                "engine": {"p50_ms": percentile(engine["rtt_ms"], 50), "p99_ms": percentile(engine["rtt_ms"], 99),
                           "measured_p50_ms": percentile(engine["rtt_measured_ms"], 50),
                           "measured_p99_ms": percentile(engine["rtt_measured_ms"], 99),
                           "loss": engine["lost"] / max(1, engine["sent"])},
                "ping": {"p50_ms": percentile(system["rtt_ms"], 50), "p99_ms": percentile(system["rtt_ms"], 99),
                         "loss": system["lost"] / max(1, system["sent"])},
            }
        ours, theirs = engine_traceroute(args, dev, "10.201.5.2"), system_traceroute(dev, "10.201.5.2")
        results["traceroute"] = {
            str(hop): {"engine_median_ms": statistics.median(ours[hop]["rtts"]) if hop in ours else None,
                       "traceroute_median_ms": statistics.median(theirs[hop]["rtts"]) if theirs[hop]["rtts"] else None,
                       "same_responders": hop in ours and ours[hop]["responders"] == theirs[hop]["responders"]}
            for hop in sorted(theirs)}
        results["pacing_jitter_ms"] = engine_pacing(args, dev, "10.201.5.2")
    except (Failure, subprocess.SubprocessError) as e:
        print(f"probes bench: {e}", file=sys.stderr)
        h.close()
        raise SystemExit(1)
    h.close()
    print(f"{'road':10} {'who':8} {'p50 ms':>8} {'p99 ms':>8} {'loss':>6}")
    for road in ("tunnel", "outside"):
        r = results[road]
        print(f"{road:10} {'engine':8} {r['engine']['p50_ms']!s:>8} {r['engine']['p99_ms']!s:>8} "
              f"{r['engine']['loss']:>6.3f}   (measured around it: p50 {r['engine']['measured_p50_ms']}, "
              f"p99 {r['engine']['measured_p99_ms']})")
        print(f"{'':10} {'ping':8} {r['ping']['p50_ms']!s:>8} {r['ping']['p99_ms']!s:>8} {r['ping']['loss']:>6.3f}")
    print("traceroute to far, per-hop median (engine / traceroute -I), same responders:")
    for hop, r in results["traceroute"].items():
        print(f"  hop {hop}: {r['engine_median_ms']} / {r['traceroute_median_ms']} ms, {r['same_responders']}")
    print(f"500 ms pacing: largest deviation {results['pacing_jitter_ms']} ms (target under 5)")
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(args.out, "w") as f:
        json.dump(results, f, indent=2)


if __name__ == "__main__":
    main()
