#!/usr/bin/env bash
# Starts ondrel-devservice with the demo seed on a free loopback port, makes a sample stereo capture folder and runs
# the desktop client against that service. The service stops when the client exits.
# Usage: run_demo.sh BUILD_DIR
set -euo pipefail

build="${1:?usage: run_demo.sh BUILD_DIR}"
service_bin="$build/devservice/ondrel-devservice"
client_bin="$build/host/ondrel_uploader"
for bin in "$service_bin" "$client_bin"; do
    [ -x "$bin" ] || { echo "missing $bin; build the 'run' target first" >&2; exit 1; }
done

# Stored uploads stay after the run so they can be compared with the sample.
run_dir="${XDG_DATA_HOME:-$HOME/.local/share}/ondrel-devservice/run-$(date +%Y%m%d-%H%M%S)"
mkdir -p "$run_dir/samples"
log="$run_dir/service.log"

"$service_bin" serve --port 0 --data "$run_dir/store" >"$log" 2>&1 &
service_pid=$!
stop_service() {
    if kill -0 "$service_pid" 2>/dev/null; then
        kill -TERM "$service_pid" 2>/dev/null || true
        wait "$service_pid" 2>/dev/null || true
    fi
}
trap stop_service EXIT
trap 'exit 130' INT TERM

# The service prints its base address as its first line, then the data folder and the account table.
address=""
for _ in $(seq 1 100); do
    address="$(head -n 1 "$log" 2>/dev/null || true)"
    [[ "$address" == http://127.0.0.1:*/ondrel ]] && grep -q '^role' "$log" && break
    if ! kill -0 "$service_pid" 2>/dev/null; then
        echo "ondrel-devservice did not start:" >&2
        cat "$log" >&2
        exit 1
    fi
    address=""
    sleep 0.1
done
[ -n "$address" ] || { echo "ondrel-devservice printed no address" >&2; cat "$log" >&2; exit 1; }

made="$("$service_bin" make-capture "$run_dir/samples" --kit stereo --size 8388608 --serial ST2A0001)"
sample="${made%%$'\n'*}"
# A playable encrypted quad session, its content key wrapped with this service run's key for the device.
made_encrypted="$("$service_bin" make-capture "$run_dir/samples" --kit quad --encrypted --service "$address")"
encrypted_sample="${made_encrypted%%$'\n'*}"

cat <<INFO

  Service:       $address
  Stored files:  $run_dir/store/uploads
  Sample folder: $sample
  Encrypted:     $encrypted_sample

  Development accounts (user name or phone, and the password) for the sign-in screen:
INFO
sed -n '/^role/,$p' "$log" | sed 's/^/    /'
cat <<INFO

  The sample belongs to device ST2A0001, bound to "collector". Phone sign-in shows its one-time code on screen.
  To upload it: sign in as collector, open 新建作业 / New job, paste the sample folder (or drop it on the window),
  Next, Next, pick a level 1 and a level 2 label, 加入队列 / Add to queue.
  The encrypted sample (device VSE4A0001) opens only with this service run. From a shell, signed in as collector:
    $build/cli/ondrel login --service "$address"
    $build/cli/ondrel serve-preview "$encrypted_sample" --service "$address"

INFO

"$client_bin" --service "$address"
