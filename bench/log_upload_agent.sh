#!/usr/bin/env bash
# The agent program's resident memory while its automatic uploader sends a 100 MiB log to a
# local log endpoint (tests/logs/log_platform.py). The run starts 20 s after the agent; the
# memory before it is the last sample taken before 19 s, the memory during it the largest
# sample from then until the agent logs the upload.
#
#   bench/log_upload_agent.sh <build folder>
set -euo pipefail
build=${1:?usage: log_upload_agent.sh <build folder>}
here=$(cd "$(dirname "$0")/.." && pwd)
agent="$build/bridge/orvel-edge-bridge"
work=$(mktemp -d /tmp/orvel-log-upload-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now() { date +%s.%N; }

mkdir -p "$work/logs" "$work/web"
head -c 104857600 /dev/urandom >"$work/logs/big.ulg"
touch -d '-1 hour' "$work/logs/big.ulg"
python3 "$here/tests/logs/log_platform.py" "$work/web" 2>"$work/web.err" &
pids+=($!)
for _ in $(seq 100); do grep -q '^PORTS ' "$work/web.err" && break; sleep 0.1; done
port=$(sed -n 's/^PORTS .*"plain": \([0-9]*\).*/\1/p' "$work/web.err")

ap_port=$(free_port)
up_port=$(free_port)
EDGE_AUTOPILOT="udpin:127.0.0.1:$ap_port" EDGE_UTM="udpout:127.0.0.1:$up_port" \
  EDGE_SERVER="http://127.0.0.1:$port" EDGE_UPLOAD_TOKEN=bench EDGE_ALLOW_CHECKS=off \
  EDGE_LOGS_DIR="$work/logs" EDGE_LOGS_STATE="$work/sent.json" \
  "$agent" 2>"$work/agent.err" &
agent_pid=$!
pids+=($agent_pid)
start=$(now)
before=0
peak=0
sent_at=""
while kill -0 "$agent_pid" 2>/dev/null; do
  rss=$(awk '/^VmRSS/{print $2}' "/proc/$agent_pid/status")
  t=$(echo "$(now) - $start" | bc)
  if (($(echo "$t < 19" | bc))); then
    before=$rss
  elif ((rss > peak)); then
    peak=$rss
  fi
  if grep -qs 'orvel_edge.logs Log .* sent to Orvel (' "$work/agent.err"; then
    sent_at=$t
    break
  fi
  if (($(echo "$t > 120" | bc))); then break; fi
  sleep 0.02
done
if [ -z "$sent_at" ]; then
  echo "the agent did not upload the log:"
  cat "$work/agent.err"
  exit 1
fi
grep 'orvel_edge.logs' "$work/agent.err"
echo "agent RSS before the upload ${before} kB, largest during it ${peak} kB:" \
  "growth $((peak - before)) kB (target < 2048 kB); upload done ${sent_at%.*} s after start"
