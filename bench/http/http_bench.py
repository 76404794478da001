#!/usr/bin/env python3
"""The system's own HTTP client downloading next to curl, in the same run.

Through the tunnel: the namespace bed of the tunnel table's application
setup (krv-testgw in gw, the daemon as shipped in dev, connected), nginx in
corp serving a file of --size-mib MiB plainly and with TLS (a certificate
for its address from a CA made for the run). curl -o /dev/null and
krv_bench_http_download (a data task keeping no body byte, its connection
made the way the daemon's provider makes one: a socket bound to utun0)
alternate in dev over the same tunnel, --rounds times each, plain and HTTPS.
Reported: MB/s, and CPU seconds per GB of the client, the daemon and the
gateway (user plus system time over the bytes received); the target is the
client at 0.8 times curl or better.

Without the tunnel: the same two downloads over loopback in a namespace of
their own (the client's socket streams), with the targets 0.5 times curl
plainly and 0.6 times with TLS.

Needs root. Prints one table and writes the figures as JSON (--out).
"""

import argparse
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tunnel"))
from tunnel_bench import Failure, Harness, process_cpu_seconds, rpc_tcp_window_options, run, start_application  # noqa: E402

TARGETS = {("tunnel", "http"): 0.8, ("tunnel", "https"): 0.8, ("loopback", "http"): 0.5, ("loopback", "https"): 0.6}


def make_pki(work, addresses):
    """A CA and a server certificate for the addresses, as PEM files."""
    ca_key, ca_crt = os.path.join(work, "ca.key"), os.path.join(work, "ca.pem")
    key, csr, crt = (os.path.join(work, n) for n in ("server.key", "server.csr", "server.pem"))
    run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
         "-subj", "/CN=HTTP bench CA", "-keyout", ca_key, "-out", ca_crt])
    run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
         f"/CN={addresses[0]}", "-keyout", key, "-out", csr])
    ext = os.path.join(work, "san.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=" + ",".join(f"IP:{a}" for a in addresses) + "\n")
    run(["openssl", "x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key, "-CAcreateserial", "-days", "2",
         "-extfile", ext, "-out", crt])
    return ca_crt, crt, key


def start_nginx(h, ns, work, address, size_mib, certificate, key):
    """nginx serving big.bin on address:80 and address:443 (TLS)."""
    root = os.path.join(work, f"www-{ns}")
    os.makedirs(root, exist_ok=True)
    with open(os.path.join(root, "big.bin"), "wb") as f:
        f.truncate(size_mib << 20)
    prefix = os.path.join(work, f"nginx-{ns}")
    os.makedirs(prefix, exist_ok=True)
    pid = os.path.join(prefix, "nginx.pid")
    conf = os.path.join(prefix, "nginx.conf")
    temps = "".join(f"  {t}_temp_path {prefix}/{t};\n" for t in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    with open(conf, "w") as f:
        f.write(f"daemon off;\nmaster_process off;\nuser root root;\npid {pid};\nerror_log {prefix}/error.log;\n"
                f"events {{ worker_connections 64; }}\nhttp {{\n  access_log off;\n{temps}"
                f"  sendfile on;\n  keepalive_timeout 120s;\n  default_type application/octet-stream;\n"
                f"  server {{ listen {address}:80; listen {address}:443 ssl; ssl_certificate {certificate};\n"
                f"    ssl_certificate_key {key}; root {root}; }}\n}}\n")
    h.spawn(ns, f"nginx-{ns}", ["nginx", "-p", prefix + "/", "-e", f"{prefix}/error.log", "-c", conf])
    h.wait_for(f"nginx in {ns}", lambda: os.path.exists(pid))


def process_pid(h, name):
    for p, n in h.processes:
        if n == name and p.poll() is None:
            return p.pid
    return None


def download(ns, tool, url, ca, bench_bin, tunnel):
    """One download in the namespace: bytes, seconds, client CPU seconds."""
    if tool == "curl":
        argv = ["curl", "-sS", "-o", "/dev/null", "-w", "%{size_download}", "--cacert", ca, url]
    else:
        argv = [os.path.join(bench_bin, "krv_bench_http_download"), "--url", url]
        if tunnel:
            argv += ["--tunnel", "utun0", "--dns", "10.201.3.2"]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    result = subprocess.run(["ip", "netns", "exec", ns] + argv, capture_output=True, text=True, timeout=900,
                            env=dict(os.environ, KRV_TRUST_ANCHORS=ca))
    seconds = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    if result.returncode != 0:
        raise Failure(f"{tool} {url}: {result.returncode} {result.stderr.strip()[-400:]} {result.stdout[-400:]}")
    if tool == "curl":
        received = int(result.stdout.strip() or 0)
    else:
        line = next(l for l in result.stdout.splitlines() if l.startswith("KRV_BENCH_JSON "))
        received = json.loads(line[len("KRV_BENCH_JSON "):])["bytes"]
    return received, seconds, cpu


def measure(h, ns, base, ca, args, tunnel):
    """Rounds of curl and the client alternating, plain and HTTPS."""
    figures = {}
    watched = {name: process_pid(h, name) for name in ("daemon", "testgw")} if tunnel else {}
    for rnd in range(args.rounds):
        for scheme in ("http", "https"):
            for tool in ("curl", "krv"):
                url = f"{scheme}://{base}/big.bin"
                others = {n: process_cpu_seconds(p) for n, p in watched.items() if p}
                received, seconds, cpu = download(ns, tool, url, ca, args.bench_bin, tunnel)
                record = figures.setdefault(f"{scheme}/{tool}", {"bytes": 0, "seconds": 0.0, "cpu": {}})
                record["bytes"] += received
                record["seconds"] += seconds
                record["cpu"]["client"] = record["cpu"].get("client", 0.0) + cpu
                for n, p in watched.items():
                    if p:
                        record["cpu"][n] = record["cpu"].get(n, 0.0) + process_cpu_seconds(p) - others[n]
                print(f"  round {rnd + 1} {scheme:5} {tool:4}: {received / seconds / 1e6:8.1f} MB/s", flush=True)
    for record in figures.values():
        record["mb_s"] = record["bytes"] / record["seconds"] / 1e6 if record["seconds"] else 0.0
        gigabytes = record["bytes"] / 1e9
        record["cpu_s_per_gb"] = {n: c / gigabytes for n, c in record["cpu"].items()} if gigabytes else {}
    return figures


def summarise(results):
    lines = ["MB/s and CPU s/GB (client / daemon / gateway) of one download, same run", ""]
    header = f"{'road':<10}{'scheme':<7}{'tool':<6}{'MB/s':>9}  CPU s/GB"
    lines += [header, "-" * 60]
    ratios = {}
    for road, figures in results.items():
        if "error" in figures:
            lines.append(f"{road:<10} failed: {figures['error']}")
            continue
        for key in sorted(figures):
            scheme, tool = key.split("/")
            r = figures[key]
            cpu = " / ".join(f"{r['cpu_s_per_gb'].get(n, 0):.2f}" for n in ("client", "daemon", "testgw")
                             if n in r["cpu_s_per_gb"])
            lines.append(f"{road:<10}{scheme:<7}{tool:<6}{r['mb_s']:>9.1f}  {cpu}")
        for scheme in ("http", "https"):
            ours, peer = figures.get(f"{scheme}/krv"), figures.get(f"{scheme}/curl")
            if ours and peer and peer["mb_s"]:
                ratio = ours["mb_s"] / peer["mb_s"]
                target = TARGETS[(road, scheme)]
                ratios[f"{road}/{scheme}"] = {"ratio": ratio, "target": target, "met": ratio >= target}
    lines += ["", "client / curl (same run)"]
    for name, r in ratios.items():
        lines.append(f"{name:<16}{r['ratio']:>6.2f}   target >= {r['target']:g}x: {'met' if r['met'] else 'not met'}")
    return "\n".join(lines), ratios


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True, help="folder of krv-extensiond, krv-vpnctl and krv-testgw")
    parser.add_argument("--bench-bin", required=True, help="folder of krv_bench_http_download")
    parser.add_argument("--out", required=True, help="the JSON file written")
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--rpc-tcp-window", type=int, default=262144,
                        help="RPC TCP send window the gateway pushes and keeps (as in the tunnel table)")
    parser.add_argument("--testgw-option", action="append", default=[])
    parser.add_argument("--only", default="tunnel,loopback", help="comma-separated roads")
    parser.add_argument("--keep", action="store_true", help="keep the programs' output files (printed folder)")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("http bench: needs root (namespaces, TUN)", file=sys.stderr)
        return 1
    work = tempfile.mkdtemp(prefix="krv-http-bench.")
    results = {}
    current = [None]

    def interrupted(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, interrupted)
    try:
        ca, crt, key = make_pki(work, ["10.201.3.2", "127.0.0.1"])
        for road in args.only.split(","):
            if road not in ("tunnel", "loopback"):
                raise SystemExit(f"http bench: unknown road {road}")
            print(f"== {road}", flush=True)
            h = Harness("http" if road == "tunnel" else "lo", work)
            current[0] = h
            try:
                if road == "tunnel":
                    bed = start_application(h, args, rpc_tcp_window_options(args))
                    start_nginx(h, bed["corp"], work, "10.201.3.2", args.size_mib, crt, key)
                    try:
                        results[road] = measure(h, bed["dev"], "10.201.3.2", ca, args, True)
                    finally:
                        shutil.rmtree(f"/etc/netns/{bed['dev']}", ignore_errors=True)
                        subprocess.run(bed["vpnctl"] + ["stop"], capture_output=True, env=bed["venv"])
                else:
                    ns = h.namespace("lo")
                    start_nginx(h, ns, work, "127.0.0.1", args.size_mib, crt, key)
                    results[road] = measure(h, ns, "127.0.0.1", ca, args, False)
            except (Failure, subprocess.SubprocessError, OSError, ValueError, KeyError, StopIteration) as e:
                results[road] = {"error": str(e)}
                print(f"  failed: {e}", flush=True)
            finally:
                h.close()
                current[0] = None
    except KeyboardInterrupt:
        print("http bench: interrupted", file=sys.stderr)
        return 130
    finally:
        if current[0]:
            current[0].close()
        if args.keep:
            print(f"http bench: output files kept in {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    table, ratios = summarise(results)
    print()
    print(table)
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(args.out, "w") as f:
        json.dump({"size_mib": args.size_mib, "rounds": args.rounds, "roads": results, "ratios": ratios}, f,
                  indent=2)
    print(f"\nwritten: {args.out}")
    return 0 if all("error" not in r for r in results.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
