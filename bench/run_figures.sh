#!/bin/bash
# The figures of docs/performance.md: each group of scenarios against a freshly
# started service (memory freed by an earlier group would stay with the
# allocator and hide what idle connections cost), on loopback.
#
#   bench/run_figures.sh BUILD_DIR OUT_DIR [service options, e.g. -b 1048576]
#
# Starts build/orvex_server itself in a temporary directory and stops only
# that process. PORT (default 43400) is used for TCP and UDP; REPEAT (default
# 5) is the number of runs of the short scenarios; PHASES (default
# "idle stream pairing pairing_udp_100k") chooses groups. The stream group's
# relay and latency figures come three ways: direct, through orvex_bench's own
# minimal relay, and through the service.
#
# The phase "rates" is not in the default list (about two minutes more): paced
# UDP both ways at 1k, 5k, 20k, 50k and 100k datagrams/s, 5 s each, direct,
# minimal relay and service, with loss split by socket and CPU per datagram.
# Run it with e.g. PHASES="stream rates".
set -eu

build=$(cd "$1" && pwd)
out=$2
shift 2
mkdir -p "$out"
out=$(cd "$out" && pwd)
port=${PORT:-43400}
repeat=${REPEAT:-5}
bench="$build/orvex_bench"
label="$*"

run_dir=$(mktemp -d /tmp/orvex_figures.XXXXXX)
pid=
stop_service() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=
  fi
}
trap 'stop_service; rm -rf "$run_dir"' EXIT INT TERM

start_service() {
  stop_service
  rm -rf "$run_dir/logs"
  (cd "$run_dir" && exec "$build/orvex_server" -p "$port" -u "$port" -m 200000 "$@" >"$run_dir/stdout" 2>&1) &
  pid=$!
  # Up when TCP accepts; at most 90 s: after a group with tens of thousands of
  # connections the loopback's ephemeral ports sit in TIME_WAIT for a minute,
  # and until then this check itself cannot connect.
  i=0
  while ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
    i=$((i + 1))
    [ "$i" -lt 900 ] || { echo "service did not start" >&2; exit 1; }
    sleep 0.1
  done
}

phase() {
  name=$1
  shift
  case " ${PHASES:-idle stream pairing pairing_udp_100k} " in
    *" $name "*) ;;
    *) return 0 ;;
  esac
  start_service $label
  echo "== $name (service: -m 200000 $label)" >&2
  "$bench" -p "$port" -u "$port" --pid "$pid" --label "$label" --json-file "$out/$name.json" "$@" \
    >"$out/$name.txt" 2>"$out/$name.log"
  cat "$out/$name.txt"
  stop_service
}

phase idle -s idle,held
phase stream -s relay,latency,churn -r "$repeat"
phase rates -s rates -t udp --rate 1000,5000,20000,50000,100000 -T 5
phase pairing -s pairing -r 3 --tcp-conns 0,1000,10000,15000 --udp-conns 0,1000,10000
# 100 000 configured UDP connections: a few seconds with the identity index
# (the time limit is for services that still walk every connection).
phase pairing_udp_100k -s pairing -t udp --udp-conns 1000,100000 --setup-timeout 1800
