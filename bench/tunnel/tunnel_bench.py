#!/usr/bin/env python3
"""Tunnel throughput on one veth harness, next to the peers in the same run.

Every setup gets fresh network namespaces joined by veth pairs of MTU 1500
and runs iperf3 TCP for --seconds each way (up: the client side sends; down:
iperf3 -R) with 1 and 4 streams:

  raw-veth      iperf3 straight over the veth pair (the ceiling)
  application   iperf3 dev -> corp through utun0: the packet bridge, the
                user-space TCP endpoint, RPC TCP, the transport with the
                production binding (the daemon as shipped), and the test
                gateway in gw re-originating into corp; the gateway pushes
                transport and RPC TCP windows sized for the round trip
                measured through the tunnel before the runs
  transport     a bulk RPC stream between the engine bench client in dev and
                the test gateway in gw (krv_bench_tunnel_transport; its own
                figures, reported in the same rows)
  wireguard-go  the userspace WireGuard with keys made for the run
  openvpn       OpenVPN 2.6 in static-key mode with a key made for the run

CPU seconds per GB count the processes of the setup: both iperf3 ends and
the tunnel's programs (user and system time), over the bytes received.
Prints one table and writes the figures as JSON (--out).

Needs root. Programs are started by their recorded PIDs and stopped the same
way; the namespaces and files made for the run are removed on exit, also on
Ctrl-C.
"""

import argparse
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

TICK = os.sysconf("SC_CLK_TCK")
STREAMS = (1, 4)
DIRECTIONS = ("up", "down")


class Failure(Exception):
    pass


def run(argv, check=True, **kw):
    result = subprocess.run(argv, capture_output=True, text=True, **kw)
    if check and result.returncode != 0:
        raise Failure(f"{' '.join(argv)}: {result.stderr.strip() or result.stdout.strip()}")
    return result


def process_cpu_seconds(pid):
    """User plus system time of a running process (all its threads)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / TICK


class Harness:
    """Namespaces, links and programs of one setup, removed by close()."""

    def __init__(self, tag, work):
        self.tag = tag
        self.work = work
        self.namespaces = []
        self.processes = []  # (Popen, name)
        self.uncounted = set()  # names of programs that are not the setup's (the WAN relay)

    def namespace(self, role):
        name = f"krvb{os.getpid()}-{self.tag}-{role}"
        run(["ip", "netns", "add", name])
        self.namespaces.append(name)
        run(["ip", "-n", name, "link", "set", "lo", "up"])
        return name

    def link(self, ns_a, if_a, addr_a, ns_b, if_b, addr_b, mtu=1500):
        run(["ip", "link", "add", if_a, "netns", ns_a, "mtu", str(mtu), "type", "veth", "peer", "name", if_b,
             "netns", ns_b, "mtu", str(mtu)])
        for ns, interface, address in ((ns_a, if_a, addr_a), (ns_b, if_b, addr_b)):
            run(["ip", "-n", ns, "addr", "add", address, "dev", interface])
            run(["ip", "-n", ns, "link", "set", interface, "up"])

    def spawn(self, ns, name, argv, env=None, counted=True):
        """Starts a program inside a namespace (`ip netns exec` becomes it);
        an uncounted one's CPU time is not the setup's."""
        if not counted:
            self.uncounted.add(name)
        out = open(os.path.join(self.work, f"{self.tag}-{name}.out"), "w")
        err = open(os.path.join(self.work, f"{self.tag}-{name}.err"), "w")
        p = subprocess.Popen(["ip", "netns", "exec", ns] + argv, stdout=out, stderr=err,
                             env=dict(os.environ, **(env or {})), start_new_session=True)
        self.processes.append((p, name))
        return p

    def output(self, name, stream="out"):
        try:
            with open(os.path.join(self.work, f"{self.tag}-{name}.{stream}")) as f:
                return f.read()
        except OSError:
            return ""

    def wait_for(self, what, condition, seconds=30):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if condition():
                return
            for p, name in self.processes:
                if p.poll() is not None:
                    raise Failure(f"{what}: {name} ended ({p.returncode}): {self.output(name, 'err')[-600:]}")
            time.sleep(0.1)
        raise Failure(f"{what}: not within {seconds} s")

    def cpu_seconds(self):
        return sum(process_cpu_seconds(p.pid) for p, name in self.processes
                   if p.poll() is None and name not in self.uncounted)

    def close(self):
        for p, _ in reversed(self.processes):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p, _ in reversed(self.processes):
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.processes = []
        for ns in reversed(self.namespaces):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        self.namespaces = []


def server_idle_seconds(server_ns, port=5201, bound=60.0):
    """Waits until the iperf3 server in `server_ns` listens on `port` and holds
    no connection there any more: the previous test has ended on its side
    too. Through a tunnel the end of a test (the client's last control
    message and the closes of its connections) reaches the server up to a
    window of data later; a client started before that finds the server
    busy, refusing it, or closing its control connection with the client's
    greeting unread (a reset). The seconds waited."""
    started = time.monotonic()
    while time.monotonic() - started < bound:
        listening = run(["ip", "netns", "exec", server_ns, "ss", "-Hltn", f"( sport = :{port} )"], check=False)
        connected = run(["ip", "netns", "exec", server_ns, "ss", "-Htn", "state", "all", "exclude", "listening",
                         "exclude", "time-wait", f"( sport = :{port} )"], check=False)
        if listening.stdout.strip() and not connected.stdout.strip():
            break
        time.sleep(0.05)
    return time.monotonic() - started


def iperf_runs(harness, client_ns, server_ns, server_address, seconds):
    """iperf3 each way with 1 and 4 streams; one record per run. Each run
    starts once the server has ended the one before."""
    harness.spawn(server_ns, "iperf3-server", ["iperf3", "-s", "-B", server_address, "-p", "5201"])
    time.sleep(0.5)
    runs = []
    for streams in STREAMS:
        for direction in DIRECTIONS:
            idle_wait = server_idle_seconds(server_ns)
            argv = ["ip", "netns", "exec", client_ns, "iperf3", "-c", server_address, "-p", "5201", "-t",
                    str(seconds), "-P", str(streams), "-J", "--connect-timeout", "5000"]
            if direction == "down":
                argv.append("-R")
            try:
                runs.append(iperf_once(harness, argv, direction, streams, seconds))
            except Failure as e:
                # One failed run leaves the others standing; the table shows it.
                runs.append({"direction": direction, "streams": streams, "error": str(e)})
                print(f"  {direction:4} x{streams}: failed: {e}", flush=True)
                continue
            runs[-1]["server_idle_wait_s"] = round(idle_wait, 3)
            print(f"  {direction:4} x{streams}: {runs[-1]['gbit_s']:.3f} Gbit/s, "
                  f"{runs[-1]['cpu_s_per_gb'] or 0:.2f} CPU s/GB", flush=True)
    return runs


def iperf_once(harness, argv, direction, streams, seconds):
    before = harness.cpu_seconds()
    child = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = child.communicate(timeout=seconds + 60)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        raise Failure("no end")
    spent = harness.cpu_seconds() - before + client_cpu_seconds(out)
    try:
        report = json.loads(out)
    except ValueError:
        raise Failure(err.strip() or out[-400:])
    if "error" in report:
        raise Failure(report["error"])
    received = report["end"]["sum_received"]
    gigabytes = received["bytes"] / 1e9
    return {
        "direction": direction,
        "streams": streams,
        "gbit_s": received["bits_per_second"] / 1e9,
        "bytes": received["bytes"],
        "cpu_seconds": spent,
        "cpu_s_per_gb": spent / gigabytes if gigabytes > 0 else None,
        "retransmits": report["end"].get("sum_sent", {}).get("retransmits"),
    }


def client_cpu_seconds(iperf_json):
    """The iperf3 client's CPU seconds from its own report (host_total % of the run)."""
    try:
        report = json.loads(iperf_json)
        seconds = report["end"]["sum_received"]["seconds"]
        return report["end"]["cpu_utilization_percent"]["host_total"] / 100.0 * seconds
    except (ValueError, KeyError, TypeError):
        return 0.0


# --- setups ------------------------------------------------------------------------------------


class Uplink:
    """How a setup's client reaches its server. Plain: one veth pair, the
    server at 10.201.1.1. Over a WAN path: the client's veth ends in the
    relay's namespace, which holds 10.201.1.1 and relays each port the setup
    names to the same port of the server at 10.201.2.2 (krv-wan-relay, the
    path's delay and loss each way; not counted as the setup's CPU)."""

    def __init__(self, h, args, cli, cli_if, srv, srv_if, path=None):
        self.h, self.args, self.path = h, args, path
        self.target = "10.201.1.1"  # where the client sends
        if path is None:
            h.link(cli, cli_if, "10.201.1.2/24", srv, srv_if, "10.201.1.1/24")
            self.server = "10.201.1.1"
            return
        self.wan = h.namespace("wan")
        h.link(cli, cli_if, "10.201.1.2/24", self.wan, "c0", "10.201.1.1/24")
        h.link(self.wan, "s0", "10.201.2.1/24", srv, srv_if, "10.201.2.2/24")
        self.server = "10.201.2.2"  # where the server listens

    def relay(self, port):
        """The WAN relay of one UDP port (nothing on a plain uplink)."""
        if self.path is None:
            return
        rtt_ms, loss = self.path
        name = f"relay-{port}"
        ready = os.path.join(self.h.work, f"{self.h.tag}-{name}.ready")
        program = os.path.join(self.args.bench_bin, "krv-wan-relay")
        self.h.spawn(self.wan, name, [program, "--listen", f"{self.target}:{port}", "--to", f"{self.server}:{port}",
                                      "--source", "10.201.2.1", "--delay-us", str(int(rtt_ms * 500)),
                                      "--loss", f"{loss:g}", "--seed", str(self.args.wan_seed),
                                      "--ready-file", ready, "--stats-file", ready + ".stats"], counted=False)
        self.h.wait_for(f"the WAN relay of port {port}", lambda: os.path.exists(ready) and os.path.getsize(ready) > 0)


def relay_stats(h):
    """The counters the WAN relays of a closed harness wrote, by port."""
    stats = {}
    for name in sorted(h.uncounted):
        try:
            with open(os.path.join(h.work, f"{h.tag}-{name}.ready.stats")) as f:
                stats[name] = json.loads(f.read())
        except (OSError, ValueError):
            pass
    return stats


def setup_raw(h, args, path=None):
    cli, srv = h.namespace("cli"), h.namespace("srv")
    up = Uplink(h, args, cli, "v0", srv, "v1", path)
    return iperf_runs(h, cli, srv, up.server, args.seconds)


def setup_wireguard(h, args, path=None):
    cli, srv = h.namespace("cli"), h.namespace("srv")
    up = Uplink(h, args, cli, "v0", srv, "v1", path)
    up.relay(51820)
    keys = {}
    for side in ("cli", "srv"):
        private = run(["wg", "genkey"]).stdout.strip()
        public = run(["wg", "pubkey"], input=private).stdout.strip()
        path = os.path.join(h.work, f"wg-{side}.key")
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(private + "\n")
        keys[side] = (path, public)
    # Interface names are unique per run: the userspace daemon's control
    # socket is named after the interface in a folder all namespaces share.
    # The server learns the client's endpoint from its first handshake (over
    # a WAN path the client is the relay's address to it).
    sides = {
        "cli": (cli, f"wgc{os.getpid()}"[:15], "10.9.0.2/24", f"{up.target}:51820", keys["srv"][1], "10.9.0.1/32"),
        "srv": (srv, f"wgs{os.getpid()}"[:15], "10.9.0.1/24", None, keys["cli"][1], "10.9.0.2/32"),
    }
    for side, (ns, interface, address, endpoint, peer_key, allowed) in sides.items():
        h.spawn(ns, f"wireguard-go-{side}", ["wireguard-go", "-f", interface],
                env={"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD": "1", "LOG_LEVEL": "error"})
        h.wait_for(f"wireguard-go in {side}",
                   lambda: os.path.exists(f"/var/run/wireguard/{interface}.sock"), 15)
        run(["ip", "netns", "exec", ns, "wg", "set", interface, "private-key", keys[side][0], "listen-port",
             "51820", "peer", peer_key, "allowed-ips", allowed] + (["endpoint", endpoint] if endpoint else []))
        run(["ip", "-n", ns, "addr", "add", address, "dev", interface])
        run(["ip", "-n", ns, "link", "set", interface, "mtu", "1420", "up"])
    return iperf_runs(h, cli, srv, "10.9.0.1", args.seconds)


def setup_openvpn(h, args, path=None):
    cli, srv = h.namespace("cli"), h.namespace("srv")
    up = Uplink(h, args, cli, "v0", srv, "v1", path)
    up.relay(1194)
    key = os.path.join(h.work, "openvpn.key")
    run(["openvpn", "--genkey", "secret", key])
    os.chmod(key, 0o600)
    # Static key, AES-256-CBC with HMAC-SHA256; the tunnel MTU leaves room for
    # the record so the carrying datagrams fit the veth unfragmented.
    common = ["--dev-type", "tun", "--proto", "udp", "--cipher", "AES-256-CBC", "--auth", "SHA256", "--tun-mtu",
              "1400", "--verb", "3", "--ping", "0"]
    h.spawn(srv, "openvpn-srv", ["openvpn", "--dev", "ovs0", "--local", up.server, "--lport", "1194",
                                 "--ifconfig", "10.9.1.1", "10.9.1.2", "--secret", key, "0"] + common)
    h.spawn(cli, "openvpn-cli", ["openvpn", "--dev", "ovc0", "--remote", up.target, "1194", "--nobind",
                                 "--ifconfig", "10.9.1.2", "10.9.1.1", "--secret", key, "1"] + common)
    for side in ("srv", "cli"):
        h.wait_for(f"openvpn in {side}", lambda: "Initialization Sequence Completed" in h.output(f"openvpn-{side}"))
    return iperf_runs(h, cli, srv, "10.9.1.1", args.seconds)


def settings_store(path, entries):
    """The daemon's settings store: "KRVD", version 1, the entry count, then per
    entry its type (2: string), key and value, each with a 32-bit length, keys
    in ascending order."""
    keyed = {b"krv\\Settings\\" + name.encode(): value.encode() for name, value in entries.items()}
    out = b"KRVD" + struct.pack("<II", 1, len(keyed))
    for key in sorted(keyed):
        out += bytes([2]) + struct.pack("<I", len(key)) + key + struct.pack("<I", len(keyed[key])) + keyed[key]
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(out)


def start_application(h, args, extra_gateway_options=(), path=None):
    """The application bed: dev, gw and corp joined by veth pairs (dev and gw
    over the WAN path when one is given), krv-testgw in gw pushing the route
    to corp, the daemon as shipped in dev, connected in state 3. Returns the
    namespaces and what krv-vpnctl needs."""
    dev, gw, corp = h.namespace("dev"), h.namespace("gw"), h.namespace("corp")
    up = Uplink(h, args, dev, "up1", gw, "dev1", path)
    up.relay(5008)
    h.link(gw, "corp", "10.201.3.1/24", corp, "gw", "10.201.3.2/24")
    ready = os.path.join(h.work, "testgw.ready")
    h.spawn(gw, "testgw", [os.path.join(args.bin, "krv-testgw"), "--auth", "--account", "bench:bench-password",
                           "--push-address", "10.77.0.5/32", "--push-route", "10.201.3.0/24", "--rpc-tcp",
                           "--listen", f"{up.server}:5008", "--ready-file", ready] + list(extra_gateway_options) +
            args.testgw_option)
    h.wait_for("krv-testgw", lambda: os.path.exists(ready) and os.path.getsize(ready) > 0)
    root = os.path.join(h.work, "root")
    group = "Q8RT2ZK5MV.group.com.korvalis.Tessaru"
    resolv = f"/etc/netns/{dev}/resolv.conf"
    os.makedirs(os.path.dirname(resolv), exist_ok=True)
    open(resolv, "w").close()
    # A user at the desktop: the daemon counts a human user running the
    # desktop-session program as logged in. The program is the run's own copy
    # of sleep(1), which no other process on the machine runs (any user
    # running the system's sleep would count too), in a folder that user may
    # enter.
    desktop = os.path.join(h.work, "desktop-program")
    os.makedirs(desktop, exist_ok=True)
    os.chmod(h.work, 0o711)
    os.chmod(desktop, 0o755)
    program = os.path.join(desktop, "krv-desktop")
    shutil.copyfile("/usr/bin/sleep", program)
    os.chmod(program, 0o755)
    settings_store(os.path.join(root, group, "Preferences", group + ".defaults"),
                   {"TunnelResolvConfPath": resolv, "DesktopSessionProgram": program})
    h.spawn(dev, "desktop", ["setpriv", "--reuid=1000", "--regid=1000", "--clear-groups", program, "infinity"])
    env = {"KRV_APP_GROUP_ROOT": root, "KRV_SERVICE_ROOT": os.path.join(root, "run"),
           "KRV_INSTALL_MANIFEST": os.path.join(h.work, "no-app.manifest"),
           "KRV_PROVIDER_SOCKET": os.path.join(h.work, "provider.sock")}
    h.spawn(dev, "daemon", [os.path.join(args.bin, "krv-extensiond")], env=env)
    h.wait_for("krv-extensiond", lambda: "provider host on" in h.output("daemon"))
    vpnctl = [os.path.join(args.bin, "krv-vpnctl")]
    venv = dict(os.environ, KRV_APP_GROUP_ROOT=root, KRV_PROVIDER_SOCKET=env["KRV_PROVIDER_SOCKET"])
    run(vpnctl + ["add", "corp", "--server", up.target, "--user", "bench", "--password-stdin"],
        input="bench-password\n", env=venv)
    run(vpnctl + ["start", "corp"], env=venv)

    def connected():
        status = subprocess.run(vpnctl + ["status"], capture_output=True, text=True, env=venv).stdout
        return "connection state 3" in status

    h.wait_for("the tunnel in state 3", connected, 30)
    if "--push-window" in extra_gateway_options:
        # The pushed base windows apply from the client's next connection:
        # once the daemon stored them, connect again.
        run(["ip", "netns", "exec", dev, "ping", "-c", "3", "-i", "0.2", "10.201.3.2"], check=False)
        preferences = os.path.join(root, group, "Preferences")

        def stored():
            for name in os.listdir(preferences):
                with open(os.path.join(preferences, name), "rb") as f:
                    if b"QOR\\Default\\Settings\\0000100A" in f.read():
                        return True
            return False

        h.wait_for("the pushed transport windows in the daemon's store", stored, 30)
        run(vpnctl + ["stop"], env=venv)
        h.wait_for("the tunnel stopped", lambda: not connected(), 30)
        run(vpnctl + ["start", "corp"], env=venv)
        h.wait_for("the tunnel in state 3 again", connected, 30)
    return {"dev": dev, "gw": gw, "corp": corp, "vpnctl": vpnctl, "venv": venv, "root": root, "group": group}


def rpc_tcp_window_options(args, path=None):
    """The RPC TCP flow control of both ends is the gateway's to set: it
    pushes "A_RPC_TcpFlowSendWindowSize" and the acknowledgement threshold
    "A_RPC_TcpFlowUnackedReceiveWindowMax" (an eighth of the window) to the
    client and keeps the same for its own side (--rpc-tcp-window 0: no push,
    the defaults of 64 KiB and 4 KiB). The window given is for a base
    transport window of 64 frames and grows with a larger pushed one; both
    ends scale it further by the multiplier."""
    if not args.rpc_tcp_window:
        return []
    base, _ = transport_windows(args, path)
    window = args.rpc_tcp_window * base // 64
    threshold = max(4096, window // 8)
    return ["--push-setting", f"1315={window}", "--rpc-tcp-window", str(window),
            "--push-setting", f"1316={threshold}", "--rpc-tcp-ack-threshold", str(threshold)]


# The windows the test gateway pushes, as an operator would size them for the
# path from its bandwidth-delay product at WINDOW_RATE in 1400-byte frames.
# The base window ("A_QOR_ZAN_ReceiveWindow"/"A_QOR_ZAN_TransmitWindow") is
# the smallest power of two at or above one and a half of it, up to 4096
# frames: a loss shrinks a congestion window to no less than half the base
# window, and the selective-acknowledgement bitmap, sized from it (512 bytes
# at 4096), lets a sender repair within a round trip only the losses it
# reaches. The multiplier "A_QOR_ZAN_WindowMultiplier" of 2 lets a congestion
# window grow past it; at most 8192 frames in flight keep four connections'
# worth of a window within the engine's socket buffer (64 MiB) when the
# test gateway, which keeps no congestion window, sends. A client takes pushed
# base windows at its next connection. The gateway keeps the same for its own
# side, and RPC TCP's windows of both ends grow with them.
#
# On the plain veth path the round trip is not the wire's but the threads':
# a frame and its acknowledgement cross both ends' engine threads, the
# binding and the proxies, each hand-off waiting for a core. The benchmark
# measures it through the tunnel before the runs (a probe bed: the median
# ping through utun0, each crossing every thread of the loop once each way)
# and sizes the windows for PLAIN_RTT_MARGIN times that, never for less than
# PLAIN_RTT_FLOOR_MS: under load the hand-offs wait behind each other's
# batches. (A ping under load measures the queue a window already fills,
# not the loop, and would size the window for itself.)
WINDOW_RATE = 2.5e9
PLAIN_RTT_FLOOR_MS = 0.25
PLAIN_RTT_MARGIN = 2.0
BASE_WINDOW_MAX = 4096


def window_frames(rtt_ms):
    """The base window for a round trip: the smallest power of two at or above
    one and a half of the bandwidth-delay product in frames (64 to 4096)."""
    frames = 1.5 * WINDOW_RATE * rtt_ms / 1000.0 / 8 / 1400
    base = 64
    while base < frames and base < BASE_WINDOW_MAX:
        base *= 2
    return base


def transport_windows(args, path):
    """(base window, multiplier) the gateway pushes for the path."""
    if args.window_multiplier != "path":
        return 64, int(args.window_multiplier)
    if path is None:
        rtt = getattr(args, "plain_rtt_ms", None) or PLAIN_RTT_FLOOR_MS
        return window_frames(PLAIN_RTT_MARGIN * max(rtt, PLAIN_RTT_FLOOR_MS)), 2
    return window_frames(path[0]), 2


def measure_plain_rtt(args, work):
    """The median round trip (ms) through the application path's tunnel on
    the plain veth, from a probe bed with the default windows; None when it
    could not be measured."""
    h = Harness("rttp", work)
    probe = argparse.Namespace(**vars(args))
    probe.window_multiplier = "1"
    probe.rpc_tcp_window = 0
    try:
        bed = start_application(h, probe)
        dev = bed["dev"]
        ping = run(["ip", "netns", "exec", dev, "ping", "-n", "-c", "50", "-i", "0.02", "10.201.3.2"],
                   check=False, timeout=30)
        rtts = sorted(float(line.split("time=")[1].split()[0]) for line in ping.stdout.splitlines()
                      if "time=" in line)
        subprocess.run(bed["vpnctl"] + ["stop"], capture_output=True, env=bed["venv"])
        shutil.rmtree(f"/etc/netns/{dev}", ignore_errors=True)
        return rtts[len(rtts) // 2] if rtts else None
    except (Failure, subprocess.SubprocessError, OSError, ValueError) as e:
        print(f"  the round trip could not be measured: {e}", flush=True)
        return None
    finally:
        h.close()


def transport_window_options(args, path):
    base, multiplier = transport_windows(args, path)
    options = ["--window-multiplier", str(multiplier)] if multiplier > 1 else []
    if base != 64:
        options += ["--window", str(base), "--push-window", str(base)]
    return options


def setup_application(h, args, path=None):
    bed = start_application(h, args, rpc_tcp_window_options(args, path) + transport_window_options(args, path), path)
    dev, corp, vpnctl, venv, root, group = bed["dev"], bed["corp"], bed["vpnctl"], bed["venv"], bed["root"], bed["group"]
    try:
        runs = iperf_runs(h, dev, corp, "10.201.3.2", args.seconds)
        if any("error" in r for r in runs):
            # The daemon's last events, for whoever looks into the failure
            # (its event log is complete once it has ended).
            for p, name in h.processes:
                if name == "daemon" and p.poll() is None:
                    p.send_signal(signal.SIGTERM)
                    try:
                        p.wait(timeout=20)
                    except subprocess.TimeoutExpired:
                        pass
            dump = subprocess.run([os.path.join(args.bin, "krv-evtdump"),
                                   os.path.join(root, group, "Container", "LogCache")],
                                  capture_output=True, text=True)
            return {"runs": runs, "daemon_events_tail": dump.stdout.splitlines()[-60:]}
        return runs
    finally:
        shutil.rmtree(f"/etc/netns/{dev}", ignore_errors=True)
        subprocess.run(vpnctl + ["stop"], capture_output=True, env=venv)


def setup_transport(h, args, path=None):
    """The engine bench client's own bed (krv_bench_tunnel_transport, a test
    program of the bed fixture): one line of figures per binding on standard
    output. The table reports the production binding; the null binding's
    runs, its loss ratio and raw UDP are kept next to them."""
    program = os.path.join(args.bench_bin, "krv_bench_tunnel_transport")
    if not os.access(program, os.X_OK):
        raise Failure(f"{program} not built")
    result = run([program], check=False, timeout=30 * args.seconds + 300,
                 env=dict(os.environ, KRV_BENCH_SECONDS=str(args.seconds),
                          KRV_TEST_CASE_BOUND_SECONDS=str(30 * args.seconds + 240)))
    reports = {}
    for line in result.stdout.splitlines():
        if line.startswith("KRV_BENCH_JSON "):
            report = json.loads(line[len("KRV_BENCH_JSON "):])
            reports[report["binding"]] = report
    if "production" not in reports:
        raise Failure(f"krv_bench_tunnel_transport ({result.returncode}): {result.stdout[-2000:]}")
    outcome = dict(reports["production"])
    null = reports.get("null")
    if null:
        outcome.update(null_binding_runs=null["runs"], goodput=null["goodput"], loss_ratio=null["loss_ratio"],
                       raw_udp=null["raw_udp"])
    if result.returncode != 0:
        outcome["warning"] = f"exit status {result.returncode}: {result.stdout[-1500:]}"
    for r in outcome["runs"]:
        print(f"  {r['direction']:4} x{r['streams']}: {r['gbit_s']:.3f} Gbit/s, {r['cpu_s_per_gb'] or 0:.2f} CPU s/GB")
    return outcome


def transport_wan(args, points):
    """The transport alone over the WAN path: krv_bench_tunnel_transport's WAN
    case runs the relay in its own bed (the gateway's namespace, between the
    engine and the gateway), each point with the windows the gateway
    pushes for it. One record per point."""
    program = os.path.join(args.bench_bin, "krv_bench_tunnel_transport")
    if not os.access(program, os.X_OK):
        raise Failure(f"{program} not built")
    spec = ",".join(f"{rtt:g}:{loss:g}:{transport_windows(args, (rtt, loss))[1]}:"
                    f"{transport_windows(args, (rtt, loss))[0]}" for rtt, loss in points)
    bound = len(points) * (8 * args.seconds + 60) + 240
    result = run([program, "--gtest_filter=*Wan*"], check=False, timeout=bound + 60,
                 env=dict(os.environ, KRV_BENCH_SECONDS=str(args.seconds), KRV_BENCH_WAN_POINTS=spec,
                          KRV_BENCH_WAN_SEED=str(args.wan_seed), KRV_TEST_CASE_BOUND_SECONDS=str(bound)))
    records = {}
    for line in result.stdout.splitlines():
        if line.startswith("KRV_BENCH_JSON "):
            report = json.loads(line[len("KRV_BENCH_JSON "):])
            if "wan" in report:
                records[(report["wan"]["rtt_ms"], report["wan"]["loss_pct"])] = report
    if not records:
        raise Failure(f"krv_bench_tunnel_transport ({result.returncode}): {result.stdout[-2000:]}")
    return records


SETUPS = {
    "raw-veth": setup_raw,
    "application": setup_application,
    "transport": setup_transport,
    "wireguard-go": setup_wireguard,
    "openvpn": setup_openvpn,
}

# Targets: ours against the peers, each column of the same run (or only the
# columns of the given stream count).
TARGETS = [("transport", "wireguard-go", 2.0, None), ("application", "wireguard-go", 1.0, None),
           ("transport", "openvpn", 1.0, None), ("application", "openvpn", 1.0, None),
           ("transport", "wireguard-go", 3.0, 1), ("application", "wireguard-go", 2.0, 1),
           # One stream against the machine's own ceiling, the raw veth pair.
           ("application", "raw-veth", 0.2, 1), ("transport", "raw-veth", 0.4, 1)]
# The application path's CPU seconds per GB received, at most.
APPLICATION_CPU_S_PER_GB = 12.0


def column(run_record):
    return f"{run_record['direction']} x{run_record['streams']}"


def setup_row(outcome, columns):
    """A setup's good runs: its Gbit/s by column, CPU seconds per GB (None
    without bytes) and the table's cells."""
    good = [r for r in outcome["runs"] if "error" not in r]
    by_column = {column(r): r["gbit_s"] for r in good}
    gigabytes = sum(r["bytes"] for r in good) / 1e9
    cpu_per_gb = sum(r["cpu_seconds"] for r in good) / gigabytes if gigabytes else None
    cells = "".join(f"{by_column[c]:>11.3f}" if c in by_column else f"{'failed':>11}" for c in columns)
    return by_column, cpu_per_gb, cells


def summarise(results):
    columns = [f"{d} x{s}" for s in STREAMS for d in DIRECTIONS]
    lines = []
    header = f"{'setup':<14}" + "".join(f"{c:>11}" for c in columns) + f"{'CPU s/GB':>11}"
    lines.append("Gbit/s (iperf3 TCP, MTU 1500)")
    lines.append(header)
    lines.append("-" * len(header))
    figures = {}
    notes = []
    for name, outcome in results.items():
        if "error" in outcome:
            lines.append(f"{name:<14}  failed: {outcome['error']}")
            continue
        figures[name], outcome["cpu_s_per_gb"], cells = setup_row(outcome, columns)
        lines.append(f"{name:<14}{cells}{outcome['cpu_s_per_gb'] or 0:>11.2f}")
        for r in outcome["runs"]:
            if "error" in r:
                notes.append(f"{name} {column(r)} failed: {r['error']}")
    lines.extend(notes)
    windows = results.get("application", {}).get("windows")
    if windows:
        sized = (f"sized for {PLAIN_RTT_MARGIN:g} x the measured round trip ({windows['round_trip_ms']} ms) at "
                 f"{WINDOW_RATE / 1e9:g} Gbit/s" if windows["round_trip_ms"] else "not sized for the path")
        lines.append(f"application: the gateway pushed windows of {windows['base_frames']} x {windows['multiplier']} "
                     f"frames and RPC TCP {windows['rpc_tcp_bytes'] // 1024} KiB x {windows['multiplier']}, {sized}")
    transport = results.get("transport", {})
    if "goodput" in transport:
        clean, delayed, lossy = transport["goodput"][0], transport["goodput"][1], transport["goodput"][2]
        udp = {r["direction"]: r["gbit_s"] for r in transport.get("raw_udp", [])}
        lines.append("")
        lines.append(f"transport: window {transport.get('window')}, {transport.get('frame_bytes')}-byte frames "
                     f"({transport.get('message_bytes')}-byte messages), production binding above; null binding:")
        nb = {column(r): r["gbit_s"] for r in transport.get("null_binding_runs", [])}
        lines.append(f"{'transport/null':<14}" + "".join(f"{nb[c]:>11.3f}" if c in nb else f"{'-':>11}"
                                                          for c in columns))
        lines.append(f"transport goodput up x1: loss-free {clean['gbit_s']:.3f} Gbit/s, "
                     f"{lossy['impairment']}: {lossy['gbit_s']:.3f} Gbit/s, "
                     f"ratio {transport['loss_ratio']:.2f} (aim >= 0.7); the delay alone: {delayed['gbit_s']:.3f} Gbit/s, "
                     f"so the loss keeps {lossy['gbit_s'] / delayed['gbit_s'] if delayed['gbit_s'] else 0:.2f} of it "
                     f"(a window of 64 frames caps any run with the delay)")
        lines.append(f"raw UDP sendto/recvfrom, 1400-byte datagrams, same namespaces: up {udp.get('up', 0):.3f}, "
                     f"down {udp.get('down', 0):.3f} Gbit/s")
    ratios = {}
    lines.append("")
    lines.append("ratios (same run)")
    for ours, peer, target, streams in TARGETS:
        if ours not in figures or peer not in figures:
            continue
        row = {c: figures[ours][c] / figures[peer][c] for c in columns
               if c in figures[ours] and c in figures[peer] and figures[peer][c] > 0
               and (streams is None or c.endswith(f" x{streams}"))}
        key = f"{ours}/{peer}" if streams is None else f"{ours}/{peer} x{streams}"
        ratios[key] = {"by_column": row, "target": target,
                       "met": all(v >= target for v in row.values()) if row else None}
        cells = "".join(f"{row[c]:>11.2f}" if c in row else f"{'-':>11}" for c in columns)
        label = f"{ours[:5]}/{peer.replace('wireguard-go', 'wg-go')}"
        scope = "" if streams is None else f" with {streams} stream{'s' if streams > 1 else ''}"
        lines.append(f"{label:<14}{cells}   target >= {target:g}x{scope}: {'met' if ratios[key]['met'] else 'not met'}")
    cpu = results.get("application", {}).get("cpu_s_per_gb")
    if cpu is not None:
        ratios["application CPU s/GB"] = {"value": cpu, "target": APPLICATION_CPU_S_PER_GB,
                                          "met": cpu <= APPLICATION_CPU_S_PER_GB}
        lines.append(f"application CPU {cpu:.2f} s/GB   target <= {APPLICATION_CPU_S_PER_GB:g}: "
                     f"{'met' if cpu <= APPLICATION_CPU_S_PER_GB else 'not met'}")
    return "\n".join(lines), ratios


# --- the WAN table --------------------------------------------------------------------------------

WAN_RTTS_MS = (1, 20, 50)
WAN_LOSSES_PCT = (0, 0.5, 2)
WAN_SETUPS = ("application", "transport", "wireguard-go", "openvpn")
WAN_TUNNELS = {"application": setup_application, "wireguard-go": setup_wireguard, "openvpn": setup_openvpn}


def parse_points(text):
    """ "RTT:LOSS,..." (ms, %) into pairs; empty: every point of the table."""
    if not text:
        return [(r, l) for r in WAN_RTTS_MS for l in WAN_LOSSES_PCT]
    points = []
    for item in text.split(","):
        rtt, loss = item.split(":")
        points.append((float(rtt), float(loss)))
    return points


def run_wan(args, work, current):
    """Every setup over every (RTT, loss) point, each point in fresh namespaces
    (the transport in its own bed); one record per point and setup."""
    points = parse_points(args.wan_points)
    setups = args.only.split(",") if args.only != ",".join(SETUPS) else list(WAN_SETUPS)
    results = []
    for rtt, loss in points:
        base, multiplier = transport_windows(args, (rtt, loss))
        point = {"rtt_ms": rtt, "loss_pct": loss, "window": base, "multiplier": multiplier, "setups": {}}
        results.append(point)
        for name in setups:
            if name not in WAN_TUNNELS:
                continue
            print(f"== {name}, rtt {rtt:g} ms, loss {loss:g} %", flush=True)
            h = Harness(name[:4], work)
            current[0] = h
            try:
                outcome = WAN_TUNNELS[name](h, args, (rtt, loss))
                point["setups"][name] = outcome if isinstance(outcome, dict) else {"runs": outcome}
            except (Failure, subprocess.SubprocessError, OSError, ValueError, KeyError) as e:
                point["setups"][name] = {"error": str(e)}
                print(f"  failed: {e}", flush=True)
            finally:
                h.close()
                current[0] = None
                point["setups"][name]["relay"] = relay_stats(h)
    if "transport" in setups:
        print("== transport (all points)", flush=True)
        try:
            records = transport_wan(args, points)
        except (Failure, subprocess.SubprocessError, OSError, ValueError, KeyError) as e:
            records = {}
            print(f"  failed: {e}", flush=True)
        for point in results:
            record = records.get((point["rtt_ms"], point["loss_pct"]))
            point["setups"]["transport"] = record if record else {"error": "no figures"}
    return results


def summarise_wan(results):
    columns = [f"{d} x{s}" for s in STREAMS for d in DIRECTIONS]
    lines = ["Gbit/s over the WAN path (iperf3 TCP; the relay adds RTT/2 and the loss each way; MTU 1500)"]
    header = f"{'rtt':>5} {'loss':>5}  {'setup':<14}" + "".join(f"{c:>11}" for c in columns) + f"{'CPU s/GB':>11}"
    lines.append(header)
    lines.append("-" * len(header))
    verdicts = []
    transport_clean = {}
    for point in results:
        rtt, loss = point["rtt_ms"], point["loss_pct"]
        label = f"{rtt:>4g}ms {loss:>4g}%"
        figures = {}
        for name in WAN_SETUPS:
            outcome = point["setups"].get(name)
            if outcome is None:
                continue
            if "error" in outcome:
                lines.append(f"{label}  {name:<14}failed: {outcome['error'][:80]}")
                label = " " * len(label)
                continue
            figures[name], cpu_per_gb, cells = setup_row(outcome, columns)
            lines.append(f"{label}  {name:<14}{cells}{cpu_per_gb or 0:>11.2f}")
            label = " " * len(label)
        ratios = {}
        for ours in ("application", "transport"):
            if ours not in figures or "wireguard-go" not in figures:
                continue
            row = {c: figures[ours][c] / figures["wireguard-go"][c] for c in columns
                   if c in figures[ours] and c in figures["wireguard-go"] and figures["wireguard-go"][c] > 0}
            ratios[f"{ours}/wireguard-go"] = row
            cells = "".join(f"{row[c]:>11.2f}" if c in row else f"{'-':>11}" for c in columns)
            lines.append(f"{label}  {ours[:5] + '/wg-go':<14}{cells}")
            if ours == "application":
                met = bool(row) and all(v >= 1.0 for v in row.values())
                verdicts.append(f"rtt {rtt:g} ms, loss {loss:g} %: application >= wireguard-go "
                                f"{'met' if met else 'not met'}")
        if "transport" in figures:
            if loss == 0:
                transport_clean[rtt] = figures["transport"]
            elif rtt in transport_clean:
                clean = transport_clean[rtt]
                row = {c: figures["transport"][c] / clean[c] for c in columns
                       if c in figures["transport"] and clean.get(c)}
                ratios["transport/loss-free"] = row
                cells = "".join(f"{row[c]:>11.2f}" if c in row else f"{'-':>11}" for c in columns)
                lines.append(f"{label}  {'trans/no-loss':<14}{cells}")
                met = bool(row) and all(v >= 0.7 for v in row.values())
                verdicts.append(f"rtt {rtt:g} ms, loss {loss:g} %: transport under loss >= 0.7 x loss-free "
                                f"{'met' if met else 'not met'}")
        point["ratios"] = ratios
        lines.append("")
    by_rtt = {p["rtt_ms"]: (p["window"], p["multiplier"]) for p in results}
    windows = ", ".join(f"{rtt:g} ms: {w} x {m}" for rtt, (w, m) in sorted(by_rtt.items()))
    lines.append(f"base window x multiplier the gateway pushes (frames): {windows}")
    lines.append("targets (same run):")
    lines.extend("  " + v for v in verdicts)
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True, help="folder of krv-extensiond, krv-vpnctl and krv-testgw")
    parser.add_argument("--bench-bin", required=True, help="folder of the benchmark programs")
    parser.add_argument("--out", required=True, help="the JSON file written")
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--only", default=",".join(SETUPS), help="comma-separated setups")
    parser.add_argument("--rpc-tcp-window", type=int, default=262144,
                        help="RPC TCP send window the gateway pushes and keeps in the application path, with an "
                             "acknowledgement threshold of an eighth of it (0: the defaults of both ends)")
    parser.add_argument("--testgw-option", action="append", default=[],
                        help="one more argument of krv-testgw in the application path (repeatable)")
    parser.add_argument("--keep", action="store_true", help="keep the programs' output files (printed folder)")
    parser.add_argument("--wan", action="store_true",
                        help="the WAN table instead: every setup over the relay's (RTT, loss) points")
    parser.add_argument("--wan-points", default="", help="RTT:LOSS,... in ms and %% (default: the whole table)")
    parser.add_argument("--wan-seed", type=int, default=27, help="seed of the relay's loss")
    parser.add_argument("--window-multiplier", default="path",
                        help="the window multiplier the gateway pushes ('path': sized for each path)")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("tunnel bench: needs root (namespaces, TUN)", file=sys.stderr)
        return 1
    work = tempfile.mkdtemp(prefix="krv-tunnel-bench.")
    results = {}
    current = [None]

    def interrupted(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, interrupted)
    try:
        if args.wan:
            wan = run_wan(args, work, current)
        elif "application" in args.only.split(",") and args.window_multiplier == "path":
            print("== the round trip through the tunnel", flush=True)
            args.plain_rtt_ms = measure_plain_rtt(args, work)
            base, multiplier = transport_windows(args, None)
            print(f"  median {args.plain_rtt_ms} ms: windows {base} x {multiplier} frames",
                  flush=True)
        for name in ([] if args.wan else args.only.split(",")):
            if name not in SETUPS:
                raise SystemExit(f"tunnel bench: unknown setup {name}")
            print(f"== {name}", flush=True)
            h = Harness(name[:4], work)
            current[0] = h
            try:
                outcome = SETUPS[name](h, args)
                results[name] = outcome if isinstance(outcome, dict) else {"runs": outcome}
                if name == "application":
                    base, multiplier = transport_windows(args, None)
                    results[name]["windows"] = {"round_trip_ms": getattr(args, "plain_rtt_ms", None),
                                                "base_frames": base, "multiplier": multiplier,
                                                "rpc_tcp_bytes": args.rpc_tcp_window * base // 64}
            except (Failure, subprocess.SubprocessError, OSError, ValueError, KeyError) as e:
                results[name] = {"error": str(e)}
                print(f"  failed: {e}", flush=True)
            finally:
                h.close()
                current[0] = None
    except KeyboardInterrupt:
        print("tunnel bench: interrupted", file=sys.stderr)
        return 130
    finally:
        if current[0]:
            current[0].close()
        if args.keep:
            print(f"tunnel bench: output files kept in {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    if args.wan:
        print()
        print(summarise_wan(wan))
        os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
        with open(args.out, "w") as f:
            json.dump({"seconds": args.seconds, "mtu": 1500, "wan": wan}, f, indent=2)
        print(f"\nwritten: {args.out}")
        complete = all("error" not in o and all("error" not in x for x in o["runs"])
                       for p in wan for o in p["setups"].values())
        return 0 if complete else 1
    table, ratios = summarise(results)
    print()
    print(table)
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(args.out, "w") as f:
        json.dump({"seconds": args.seconds, "mtu": 1500, "setups": results, "ratios": ratios}, f, indent=2)
    print(f"\nwritten: {args.out}")
    complete = all("error" not in r and all("error" not in x for x in r["runs"]) for r in results.values())
    return 0 if complete else 1


if __name__ == "__main__":
    sys.exit(main())
