#!/usr/bin/env bash
# Response times of the orvel-edge command: `status` and `--help` (target: under 50 ms each),
# and `detect` with no autopilot anywhere, which should take no longer than the sum of its
# probes (here: no serial ports in an empty device tree, and the two UDP probes of 2.5 s).
#
#   bench/frontend_sh.sh <build folder> [runs]
set -euo pipefail
build=${1:?usage: frontend_sh.sh <build folder> [runs]}
runs=${2:-50}
cli="$build/frontend/orvel-edge"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A settings file as an enrolled drone has it.
cat >"$work/orvel-edge.env" <<'SETTINGS'
# orvel-edge settings
EDGE_AUTOPILOT=/dev/serial/by-id/usb-Holybro_Pixhawk6C_1E0030-if00
EDGE_BAUD=115200
EDGE_DEVICE_ID=drone-7
EDGE_UTM=mqtts://broker.orvel.example:8883
EDGE_MQTT_USERNAME=drone-7
EDGE_MQTT_PASSWORD=0123456789abcdef0123456789abcdef
EDGE_UPLOAD_TOKEN=fedcba9876543210fedcba9876543210
EDGE_SERVER=https://orvel.example
EDGE_ALLOW_COMMANDS=land,return_home,hold
EDGE_SHARE_LOGS=on
EDGE_LOGS_DIR=/var/lib/px4/log
EDGE_CAMERA_SOURCE=rtsp://192.168.144.25:8554/main.264
EDGE_CAMERA_EVERY_S=3
EDGE_CAMERA_FORMAT=webp
SETTINGS

# Wall time of one run in milliseconds, measured by python around the process.
time_ms() {
  python3 - "$@" <<'PY'
import subprocess, sys, time
t = time.perf_counter()
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
print("%.2f" % ((time.perf_counter() - t) * 1000))
PY
}

summary() {  # label, then times in ms on standard input
  sort -n | awk -v label="$1" '{ a[NR] = $1 } END {
    printf "%-28s median %6.1f ms   p90 %6.1f ms   max %6.1f ms   (%d runs)\n",
      label, a[int((NR + 1) / 2)], a[int(NR * 0.9 + 0.5)], a[NR], NR }'
}

for what in "status" "--help" "status --json"; do
  for _ in $(seq 1 "$runs"); do
    # shellcheck disable=SC2086
    time_ms "$cli" --settings "$work/orvel-edge.env" $what
  done | summary "orvel-edge $what"
done
# The same measure around a program that does nothing, to show what starting a process costs.
for _ in $(seq 1 "$runs"); do time_ms /bin/true; done | summary "/bin/true (reference)"

mkdir -p "$work/sys/class/tty" "$work/dev"
start=$(date +%s.%N)
set +e
ORVEL_EDGE_SYSFS="$work/sys" ORVEL_EDGE_DEV="$work/dev" "$cli" --settings "$work/orvel-edge.env" \
  detect >/dev/null 2>&1
status=$?
set -e
end=$(date +%s.%N)
awk -v s="$start" -v e="$end" -v st="$status" 'BEGIN {
  printf "orvel-edge detect (nothing)  %.2f s, exit status %d; sum of its probes: 2 x 2.5 s = 5.0 s\n",
    e - s, st }'
