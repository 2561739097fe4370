#!/usr/bin/env bash
# The Windows build used as a collector would, under wine on a virtual X server, against the Linux development
# service: the command line end to end (version, sign-in, labels, the upload of a stereo capture kept in a folder
# with a Chinese name, the queue as JSON, the stored bytes compared with the source), then the desktop program with
# the `windows` platform plugin: the sign-in screen of a fresh profile, the jobs tab with that upload finished, and
# the new-job wizard opened on a second folder.
# Usage: host/screenshot-windows.sh [windows-build] [linux-build] [output-dir]
#        (defaults: build/windows-cross build/dev build/screenshots-windows)
# Needs the windows-cross build (its wine runner and programs), a Linux build with ondrel-devservice, Xvfb, ffmpeg,
# and fonts-noto-cjk, which wine finds through fontconfig.
set -euo pipefail
cd "$(dirname "$0")/.."
windows=${1:-build/windows-cross}
linux=${2:-build/dev}
out=${3:-build/screenshots-windows}
wine_run="$PWD/$windows/wine/run"
bin="$PWD/$windows/bin"
service_bin="$PWD/$linux/devservice/ondrel-devservice"
for file in "$wine_run" "$bin/ondrel.exe" "$bin/ondrel_uploader.exe" "$service_bin"; do
    [ -x "$file" ] || [ -f "$file" ] || { echo "missing $file: build windows-cross and $linux first" >&2; exit 1; }
done
mkdir -p "$out"
out=$(cd "$out" && pwd)
run=$(mktemp -d)
width=1300
height=800

cleanup() {
    [ -n "${service_pid:-}" ] && kill "$service_pid" 2>/dev/null
    [ -n "${ONDREL_WINEPREFIX:-}" ] && WINEPREFIX=$ONDREL_WINEPREFIX wineserver -k 2>/dev/null
    [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null
    wait 2>/dev/null || true
    rm -rf "$run"
}
trap cleanup EXIT

"$service_bin" serve --port 0 --data "$run/store" >"$run/service.log" 2>&1 &
service_pid=$!
for _ in $(seq 1 100); do
    grep -q '^role' "$run/service.log" 2>/dev/null && break
    sleep 0.1
done
service=$(head -n 1 "$run/service.log")
password=$(awk '$1 == "collector" && $2 == "collector" { print $4 }' "$run/service.log")
[[ "$service" == http://127.0.0.1:*/ondrel && -n "$password" ]] || { cat "$run/service.log" >&2; exit 1; }

mkdir -p "$run/样本 采集" "$run/第二批"
made=$("$service_bin" make-capture "$run/样本 采集" --kit stereo --size 8388608 --serial ST2A0001)
sample=${made%%$'\n'*}
made=$("$service_bin" make-capture "$run/第二批" --kit stereo --size 4194304 --serial ST2A0001)
second=${made%%$'\n'*}

Xvfb :97 -screen 0 "${width}x${height}x24" -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
sleep 1
export ONDREL_WINE_DISPLAY=:97
# A prefix of its own, whose desktop starts on this display (the tests' prefix has none).
export ONDREL_WINEPREFIX="$run/wineprefix"
# Made now, with its desktop on the display; wine goes on updating a new prefix for a while after its first program.
"$wine_run" cmd.exe /c exit >/dev/null 2>&1
sleep 20

# shoot NAME SECONDS ARGUMENTS...: starts the program, waits, grabs the screen, ends the program.
shoot() {
    local name=$1 wait=$2
    shift 2
    "$wine_run" "$bin/ondrel_uploader.exe" -platform windows "$@" >/dev/null 2>&1 &
    local pid=$!
    sleep "$wait"
    ffmpeg -loglevel error -f x11grab -draw_mouse 0 -video_size "${width}x${height}" -i :97 -frames:v 1 -y \
        "$out/$name.png"
    # Ending wine's launcher would leave the Windows process running.
    "$wine_run" taskkill /F /IM ondrel_uploader.exe >/dev/null 2>&1 || true
    wait "$pid" 2>/dev/null || true
    echo "$out/$name.png"
}

# The sign-in screen, before anyone signed in on this service.
shoot windows-login 30 --service "$service"

ondrel() { "$wine_run" "$bin/ondrel.exe" "$@" --service "$service"; }

echo "== the command line"
"$wine_run" "$bin/ondrel.exe" --version
printf '%s\n' "$password" | ondrel login --account collector --password-stdin
ondrel labels | tee "$run/labels.txt"
# The first label of the second level, as in the usage example.
label=$(awk '$1 ~ /^[0-9][0-9]$/ { print $1; exit }' "$run/labels.txt")
ondrel upload "$sample" --label "$label"
ondrel queue --json | tee "$run/queue.json"
echo
# Every stored file is one of the source's files, byte for byte, and every source file was stored.
(cd "$sample" && find . -type f -exec sha256sum {} + | cut -d' ' -f1 | sort) >"$run/source.sums"
find "$run/store/uploads" -type f -exec sha256sum {} + | cut -d' ' -f1 | sort >"$run/stored.sums"
if cmp -s "$run/source.sums" "$run/stored.sums"; then
    echo "stored bytes equal the source: $(wc -l <"$run/source.sums") files"
else
    echo "stored bytes differ from the source" >&2
    diff "$run/source.sums" "$run/stored.sums" >&2 || true
    exit 1
fi

echo "== the desktop program, signed in by the command line"
shoot windows-jobs 30 --service "$service"
shoot windows-wizard 30 --service "$service" "$second"
