#!/usr/bin/env bash
# Screenshots of the desktop program under a virtual X server, each in a throw-away profile (the user's own
# profile is never touched): the startup screen loading and failed, in Chinese and English, the frame in the dark
# and light themes, and the message a second instance on the same profile shows. Then every main screen (login in
# each mode, the version screen in its three states, home with jobs in every status, the job detail, the new-job
# wizard's steps, devices with the registration sheet, settings) in light and dark, Chinese and English, from the
# screen gallery, which runs the development service in its own process; the sensor plots; and the preview screen
# (playing, one channel alone, narrow, a failed and an opening segment) over a stand-in video engine.
# Usage: host/screenshot.sh [build-dir] [output-dir]     (defaults: build/dev build/screenshots)
# Needs xvfb-run (xvfb) and ffmpeg; Chinese text needs fonts-noto-cjk.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/dev}
out=${2:-build/screenshots}
exe="$PWD/$build/host/ondrel_uploader"
[ -x "$exe" ] || { echo "build the program first: cmake --build --preset dev --target ondrel_uploader" >&2; exit 1; }
for tool in xvfb-run ffmpeg; do
    command -v "$tool" >/dev/null || { echo "$tool is missing: sudo apt-get install xvfb ffmpeg" >&2; exit 1; }
done
mkdir -p "$out"
out=$(cd "$out" && pwd)
width=1300
height=740

# shoot NAME SECONDS [PREFERENCES-JSON | fifo] [MODE]
# "fifo" puts a named pipe where the preferences file goes: reading it waits for a writer that never comes, so the
# restore, and the loading screen with it, stays until the shot is taken.
# MODE "full-disk" starts the program with a file size limit of zero: the store reads, but every save fails.
# MODE "second" starts a second instance on the same profile once the first is up.
shoot() {
    local name=$1 wait=$2 prefs=${3:-} mode=${4:-}
    local home
    home=$(mktemp -d)
    # The profile a run on that service keeps apart from the user's own.
    local profile="$home/data/Ondrel/ondrel_uploader/services/http_127.0.0.1_9_ondrel"
    mkdir -p "$profile" "$home/runtime"
    chmod 700 "$home/runtime"
    local file="$profile/preferences.json"
    if [ "$prefs" = fifo ]; then mkfifo "$file"; elif [ -n "$prefs" ]; then printf '%s' "$prefs" >"$file"; fi
    HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/runtime" \
        xvfb-run -a -s "-screen 0 ${width}x${height}x24" sh -c '
            exe=$1 service=$2 wait=$3 size=$4 png=$5 mode=$6
            if [ "$mode" = full-disk ]; then
                (trap "" XFSZ; ulimit -f 0; exec "$exe" --service "$service") 2>/dev/null & pid=$!
            else
                "$exe" --service "$service" 2>/dev/null & pid=$!
            fi
            second=
            if [ "$mode" = second ]; then
                sleep 2
                "$exe" --service "$service" 2>/dev/null & second=$!
            fi
            sleep "$wait"
            ffmpeg -loglevel error -f x11grab -draw_mouse 0 -video_size "$size" -i "$DISPLAY" -frames:v 1 -y "$png"
            kill $pid $second; wait $pid $second 2>/dev/null || true' \
        sh "$exe" "http://127.0.0.1:9/ondrel" "$wait" "${width}x${height}" "$out/$name.png" "$mode"
    rm -rf "$home"
    echo "$out/$name.png"
}

# The service address is a closed loopback port: nothing leaves the machine.
# Before the store is read the language is the default, Chinese; the English failure reads "zh" and then fails to
# save.
shoot startup-loading 2 fifo
shoot startup-failed 2 '{"upload_state_v2":"{\"zh\":\"yes\"}"}'
shoot startup-failed-en 2 '{"zh":false,"theme":"dark"}' full-disk
shoot frame-dark 3 '{"theme":"dark"}'
shoot frame-light 3 '{"theme":"light","zh":false}'
shoot second-instance 2 '' second

gallery="$PWD/$build/tests/ui/screen_gallery"
if [ -x "$gallery" ]; then
    home=$(mktemp -d)
    HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
        xvfb-run -a -s "-screen 0 1300x800x24" "$gallery" "$out"
    rm -rf "$home"
else
    echo "the screen gallery is built with the tests (target screen_gallery); skipped" >&2
fi

sensors="$PWD/$build/tests/ui/sensor_gallery"
if [ -x "$sensors" ]; then
    xvfb-run -a -s "-screen 0 1300x800x24" "$sensors" "$out"
else
    echo "the sensor plot gallery is built with the tests (target sensor_gallery); skipped" >&2
fi

previews="$PWD/$build/tests/ui/preview_gallery"
if [ -x "$previews" ]; then
    xvfb-run -a -s "-screen 0 1300x800x24" "$previews" "$out"
else
    echo "the preview screen gallery is built with the tests (target preview_gallery); skipped" >&2
fi
