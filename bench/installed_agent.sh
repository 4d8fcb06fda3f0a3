#!/usr/bin/env bash
# The agent as installed from the package (/usr/bin/orvel-edge), run as the service runs it:
# `orvel-edge run` as the user orvel-edge. Measures, over `runs` starts:
#   - the time from starting `orvel-edge run` to the first frame relayed to the uplink, with the
#     simulator already sending (systemd is not needed for this: it is what `systemctl start`
#     costs after systemd has forked);
#   - the resident memory and CPU use over 10 s idle (no autopilot traffic) and over 10 s
#     relaying the simulator's telemetry.
#
#   bench/installed_agent.sh <build folder, for the simulator> [runs]
#
# Needs the package installed and root (to run as orvel-edge).
set -euo pipefail
build=${1:?usage: installed_agent.sh <build folder> [runs]}
runs=${2:-5}
sim="$build/sim/orvel-edge-sim"
agent=/usr/bin/orvel-edge
[ -x "$agent" ] || { echo "the orvel-edge package is not installed" >&2; exit 2; }
work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
start_agent() { # start_agent AP_PORT UP_PORT LOG
  setpriv --reuid=orvel-edge --regid=orvel-edge --init-groups env -i PATH=/usr/bin:/bin \
    ORVEL_EDGE_SETTINGS="$work/none.env" EDGE_AUTOPILOT="udpin:127.0.0.1:$1" \
    EDGE_UTM="udpout:127.0.0.1:$2" "$agent" run 2>"$3" &
}
# Prints the seconds until the first datagram arrives on PORT (at most 10 s).
first_datagram() {
  python3 - "$1" <<'PY'
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.settimeout(10)
sys.stdout.write("ready\n"); sys.stdout.flush()
t0 = time.monotonic()
s.recv(2048)
print("%.3f" % (time.monotonic() - t0))
PY
}
# CPU seconds (user + system) of a process, from /proc.
cpu_s() { awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

echo "== start to first relayed frame (simulator already sending), $runs runs"
for run in $(seq 1 "$runs"); do
  ap_port=$(free_port)
  up_port=$(free_port)
  "$sim" --autopilot px4 --link "udpout:127.0.0.1:$ap_port" >/dev/null 2>&1 &
  sim_pid=$!
  coproc LISTEN { first_datagram "$up_port"; }
  read -r _ <&"${LISTEN[0]}"
  t0=$(date +%s.%N)
  start_agent "$ap_port" "$up_port" "$work/agent.log"
  agent_pid=$!
  read -r waited <&"${LISTEN[0]}" || waited=""
  t1=$(date +%s.%N)
  wait "$LISTEN_PID" 2>/dev/null || true
  echo "run $run: $(python3 -c "print('%.0f ms' % ((${t1} - ${t0}) * 1000))")"
  kill "$agent_pid" "$sim_pid" 2>/dev/null || true
  wait "$agent_pid" "$sim_pid" 2>/dev/null || true
  [ -n "$waited" ] || { echo "no frame relayed; agent log:" >&2; cat "$work/agent.log" >&2; exit 1; }
done

measure() { # measure LABEL PID
  local c0 c1
  c0=$(cpu_s "$2")
  sleep 10
  c1=$(cpu_s "$2")
  echo "$1: RSS $(rss_kib "$2") KiB, CPU $(python3 -c "print('%.2f %%' % ((${c1} - ${c0}) / 10 * 100))") of one core"
}

echo "== memory and CPU"
ap_port=$(free_port)
up_port=$(free_port)
start_agent "$ap_port" "$up_port" "$work/agent.log"
agent_pid=$!
pids+=("$agent_pid")
sleep 2
measure "idle (no autopilot)" "$agent_pid"
"$sim" --autopilot px4 --link "udpout:127.0.0.1:$ap_port" >/dev/null 2>&1 &
pids+=($!)
sleep 2
measure "relaying the simulator" "$agent_pid"
