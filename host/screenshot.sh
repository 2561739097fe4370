#!/usr/bin/env bash
# Screenshots of the desktop program under a virtual X server, each in a throw-away profile (the user's own
# profile is never touched): the startup screen loading and failed, and the frame in the dark and light themes.
# Usage: host/screenshot.sh [build-dir] [output-dir]     (defaults: build/dev build/screenshots)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/dev}
out=${2:-build/screenshots}
exe="$PWD/$build/host/ondrel_uploader"
[ -x "$exe" ] || { echo "build the program first: cmake --build --preset dev --target ondrel_uploader" >&2; exit 1; }
mkdir -p "$out"
out=$(cd "$out" && pwd)
width=1300
height=740

# shoot NAME SECONDS [PREFERENCES-JSON | fifo]
# "fifo" puts a named pipe where the preferences file goes: reading it waits for a writer that never comes, so the
# restore, and the loading screen with it, stays until the shot is taken.
shoot() {
    local name=$1 wait=$2 prefs=${3:-}
    local home
    home=$(mktemp -d)
    mkdir -p "$home/data/Ondrel/ondrel_uploader" "$home/runtime"
    chmod 700 "$home/runtime"
    local file="$home/data/Ondrel/ondrel_uploader/preferences.json"
    if [ "$prefs" = fifo ]; then mkfifo "$file"; elif [ -n "$prefs" ]; then printf '%s' "$prefs" >"$file"; fi
    HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/runtime" \
        xvfb-run -a -s "-screen 0 ${width}x${height}x24" sh -c '
            "$1" --service "$2" 2>/dev/null & pid=$!
            sleep "$3"
            ffmpeg -loglevel error -f x11grab -draw_mouse 0 -video_size "$4" -i "$DISPLAY" -frames:v 1 -y "$5"
            kill "$pid"; wait "$pid" 2>/dev/null || true' \
        sh "$exe" "http://127.0.0.1:9/ondrel" "$wait" "${width}x${height}" "$out/$name.png"
    rm -rf "$home"
    echo "$out/$name.png"
}

# The service address is a closed loopback port: nothing leaves the machine.
shoot startup-loading 2 fifo
shoot startup-failed 2 '{"upload_state_v2":"{\"zh\":\"yes\"}"}'
shoot frame-dark 3 '{"theme":"dark"}'
shoot frame-light 3 '{"theme":"light","zh":false}'
