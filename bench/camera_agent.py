#!/usr/bin/env python3
"""The camera inside the agent program: CPU, memory and the relay beside it.

Usage: bench/camera_agent.py BUILD_DIR [--seconds S] [--memory-seconds M]

Runs `orvel-edge run` (the agent with its camera settings from EDGE_CAMERA_* variables) over
the UDP uplink with no autopilot but this script, against the stand-in platform
tests/camera/frame_platform.py, and reports:

1. CPU of the timer capture: one 1920 px WebP frame per second from a 1080p test video, for S
   seconds: the agent's own CPU and ffmpeg's, against the same agent without a camera.
2. Relay latency: GLOBAL_POSITION_INT frames at 50 Hz into the agent's udpin endpoint, timed
   until they come out of its udpout uplink; median and p99 with the camera capturing and
   uploading, and without a camera, in the same run.
3. Memory with the queue full: a stand-in ffmpeg (found first on PATH) writes 399,000-byte
   JPEG frames five times a second, the platform is unreachable (connection refused), and the
   agent's resident size is sampled for M seconds against its size before the first frame.
"""

import argparse
import json
import os
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TICK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


def free_port(kind=socket.SOCK_DGRAM):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def rss_bytes(pid):
    with open(f"/proc/{pid}/statm") as f:
        return int(f.read().split()[1]) * PAGE


def children(pid):
    out = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                out += [int(p) for p in f.read().split()]
        except OSError:
            pass
    return out


def ffmpeg_cpu(pid, seen):
    """CPU of the agent's ffmpeg children, remembered per pid so ended ones still count."""
    for child in children(pid):
        try:
            seen[child] = cpu_seconds(child)
        except OSError:
            pass
    return sum(seen.values())


class Platform:
    def __init__(self):
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(ROOT, "tests/camera/frame_platform.py")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.port = json.loads(self.proc.stdout.readline())["port"]
        self.frames = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.frames += 1

    def close(self):
        self.proc.kill()
        self.proc.wait()


def crc_x25(data, crc=0xFFFF):
    for b in data:
        tmp = b ^ (crc & 0xFF)
        tmp = (tmp ^ (tmp << 4)) & 0xFF
        crc = ((crc >> 8) ^ (tmp << 8) ^ (tmp << 3) ^ (tmp >> 4)) & 0xFFFF
    return crc


def position_frame(seq, counter):
    payload = struct.pack("<IiiiihhhH", counter, 473977418, 85455939, 500000, 10000, 100, 0, 0, 9000)
    header = struct.pack("<BBBBBBBI", 0xFD, len(payload), 0, 0, seq & 0xFF, 1, 1, 33)[:10]
    crc = crc_x25(header[1:] + payload + bytes([104]))
    return header + payload + struct.pack("<H", crc)


class Agent:
    def __init__(self, build, camera, server, path_prefix=None):
        self.ap = free_port()
        self.up = free_port()
        self.uplink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.uplink.bind(("127.0.0.1", self.up))
        env = {name: str(value) for name, value in camera.items()}
        env.update({"EDGE_AUTOPILOT": f"udpin:127.0.0.1:{self.ap}",
               "EDGE_UTM": f"udpout:127.0.0.1:{self.up}",
               "EDGE_DEVICE_ID": "bench", "EDGE_SERVER": server, "EDGE_UPLOAD_TOKEN": "tok",
               "PATH": (path_prefix + ":" if path_prefix else "") + os.environ["PATH"]})
        self.proc = subprocess.Popen([os.path.join(build, "frontend/orvel-edge"), "--settings",
                                      "/nonexistent/orvel-edge.env", "run"],
                                     env=env, stderr=subprocess.PIPE)
        self.log = []
        threading.Thread(target=lambda: self.log.extend(self.proc.stderr), daemon=True).start()
        time.sleep(0.5)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.uplink.close()

    def relay(self, seconds, rate=50.0):
        """Latencies in ms of position frames sent at `rate` for `seconds`."""
        out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sent = {}
        got = []
        self.uplink.settimeout(0.2)
        done = threading.Event()

        def receive():
            while not done.is_set():
                try:
                    data = self.uplink.recv(2048)
                except socket.timeout:
                    continue
                t = time.monotonic()
                if len(data) >= 14 and data[0] == 0xFD and data[7] == 33:
                    counter = struct.unpack_from("<I", data, 10)[0]
                    if counter in sent:
                        got.append((t - sent[counter]) * 1e3)

        rx = threading.Thread(target=receive)
        rx.start()
        start = time.monotonic()
        n = 0
        while time.monotonic() - start < seconds:
            n += 1
            sent[n] = time.monotonic()
            out.sendto(position_frame(n, n), ("127.0.0.1", self.ap))
            time.sleep(max(0.0, start + n / rate - time.monotonic()))
        time.sleep(0.5)
        done.set()
        rx.join()
        return got, n


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p * len(values)))]


def make_clip(path, size, seconds=5):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                    f"testsrc=size={size}:rate=25", "-t", str(seconds), "-pix_fmt", "yuv420p",
                    "-y", path], check=True)


def cpu_and_relay(build, clip, seconds):
    results = {}
    camera_on = {"EDGE_CAMERA_SOURCE": clip, "EDGE_CAMERA_EVERY_S": 1, "EDGE_CAMERA_WIDTH": 1920,
                 "EDGE_CAMERA_FORMAT": "webp", "EDGE_CAMERA_GROUND": "on"}
    # The third run puts the same ffmpeg beside an agent without a camera, so that the machine
    # carries the same load and only the agent's own behaviour differs.
    for name, camera, beside in (("camera off", {}, False),
                                 ("camera on", camera_on, False),
                                 ("camera off, same ffmpeg beside it", {}, True)):
        platform = Platform()
        agent = Agent(build, camera, f"http://127.0.0.1:{platform.port}")
        other = None
        if beside:
            cmd = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re",
                   "-stream_loop", "-1", "-i", clip, "-an", "-vf", "fps=1/1,scale=1920:-2",
                   "-fps_mode", "vfr", "-c:v", "libwebp", "-quality", "75", "-f", "image2pipe",
                   "-"]
            other = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        seen = {}
        time.sleep(3)  # ffmpeg started, first frames on their way
        a0, f0, frames0 = cpu_seconds(agent.proc.pid), ffmpeg_cpu(agent.proc.pid, seen), platform.frames
        t0 = time.monotonic()
        while time.monotonic() - t0 < seconds:
            time.sleep(1)
            ffmpeg_cpu(agent.proc.pid, seen)
        elapsed = time.monotonic() - t0
        a1, f1, frames1 = cpu_seconds(agent.proc.pid), ffmpeg_cpu(agent.proc.pid, seen), platform.frames
        latencies, sent = agent.relay(30)
        if other is not None:
            other.kill()
            other.wait()
        agent.stop()
        platform.close()
        results[name] = {
            "agent_cpu_pct": 100 * (a1 - a0) / elapsed,
            "ffmpeg_cpu_pct": 100 * (f1 - f0) / elapsed,
            "frames_per_s": (frames1 - frames0) / elapsed,
            "relay_sent": sent, "relay_got": len(latencies),
            "relay_median_ms": statistics.median(latencies) if latencies else None,
            "relay_p99_ms": pct(latencies, 0.99) if latencies else None,
        }
    return results


STAND_IN = r'''#!/usr/bin/env python3
# Stands in for ffmpeg: after 5 s, 399,000-byte JPEG frames five times a second.
import sys, time
out = sys.stdout.buffer
time.sleep(5)
n = 0
while True:
    n += 1
    body = bytes([n % 200]) * (399000 - 4)
    out.write(b"\xff\xd8" + body + b"\xff\xd9")
    out.flush()
    time.sleep(0.2)
'''


def memory(build, seconds):
    with tempfile.TemporaryDirectory() as d:
        stand_in = os.path.join(d, "ffmpeg")
        with open(stand_in, "w") as f:
            f.write(STAND_IN)
        os.chmod(stand_in, 0o755)
        camera = {"EDGE_CAMERA_SOURCE": "/dev/video-bench", "EDGE_CAMERA_FORMAT": "jpeg",
                  "EDGE_CAMERA_GROUND": "on"}
        agent = Agent(build, camera, "http://127.0.0.1:1", path_prefix=d)
        time.sleep(3)
        idle = rss_bytes(agent.proc.pid)
        samples = []
        t0 = time.monotonic()
        while time.monotonic() - t0 < seconds:
            time.sleep(10)
            samples.append((round(time.monotonic() - t0), rss_bytes(agent.proc.pid)))
        agent.stop()
        return idle, samples


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--memory-seconds", type=float, default=600)
    ap.add_argument("--skip-cpu", action="store_true")
    args = ap.parse_args()
    if not args.skip_cpu:
        with tempfile.TemporaryDirectory() as d:
            clip = os.path.join(d, "clip.mp4")
            make_clip(clip, "1920x1080")
            results = cpu_and_relay(args.build, clip, args.seconds)
        for name, r in results.items():
            print(f"{name}: agent CPU {r['agent_cpu_pct']:.2f} % of one core, "
                  f"ffmpeg CPU {r['ffmpeg_cpu_pct']:.1f} %, frames/s {r['frames_per_s']:.2f}; "
                  f"relay {r['relay_got']}/{r['relay_sent']} frames, median "
                  f"{r['relay_median_ms']:.3f} ms, p99 {r['relay_p99_ms']:.3f} ms")
        on, off = results["camera on"], results["camera off"]
        same = results["camera off, same ffmpeg beside it"]
        print(f"capture cost to the agent: {on['agent_cpu_pct'] - off['agent_cpu_pct']:.2f} % "
              f"of one core")
        for ref_name, ref in (("camera off", off), ("same load without camera", same)):
            print(f"relay, camera on against {ref_name}: median ratio "
                  f"{on['relay_median_ms'] / ref['relay_median_ms']:.2f}, "
                  f"p99 ratio {on['relay_p99_ms'] / ref['relay_p99_ms']:.2f}")
    if args.memory_seconds > 0:
        idle, samples = memory(args.build, args.memory_seconds)
        above = [rss - idle for _, rss in samples]
        print(f"memory: idle RSS {idle / 1e6:.2f} MB; above idle with the queue full and uploads "
              f"failing: min {min(above) / 1e6:.2f} MB, max {max(above) / 1e6:.2f} MB, "
              f"last {above[-1] / 1e6:.2f} MB over {samples[-1][0]} s "
              f"(bound 5 x 0.4 + 1.6 + 0.066 = 3.67 MB)")
        print("samples (s, MB above idle): " +
              ", ".join(f"{t}:{(rss - idle) / 1e6:.2f}" for t, rss in samples))


if __name__ == "__main__":
    main()
