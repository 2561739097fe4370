#!/usr/bin/env bash
# Makes the sample clips that ondrel-devservice embeds for encrypted captures: 4 channels x 2 segments of 4 s,
# 320x240 at 15 fps, each channel drawn from a different generated source so the tiles of a quad preview differ
# at a glance, and segment 2 continuing where segment 1 stops. No fonts are needed. The clips are committed; run
# this again only to change them.
# Usage: make_clips.sh [OUTPUT_DIR]   (default: this script's folder)
set -euo pipefail

out="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)}"
command -v ffmpeg >/dev/null || { echo "ffmpeg is needed to make the clips" >&2; exit 1; }
mkdir -p "$out"

seconds=4
size=320x240
rate=15
sources=(
    "testsrc2=size=$size:rate=$rate"
    "smptebars=size=$size:rate=$rate,hue=h=t*30"
    "mandelbrot=size=$size:rate=$rate:start_scale=3:end_scale=0.3:end_pts=40,hue=h=120"
    # Coarse cells scaled up without smoothing: far cheaper to encode than a full-size grid.
    "life=size=80x60:rate=$rate:seed=7:ratio=0.3:mold=8:life_color=#30c0ff:death_color=#302010:mold_color=#a04080,scale=320:240:flags=neighbor"
)

# H.264 baseline plays everywhere a preview may run; MPEG-4 part 2 (larger files) only where libx264 is missing.
encoders="$(ffmpeg -hide_banner -encoders 2>/dev/null)"
if [[ "$encoders" == *" libx264 "* ]]; then
    codec=(-c:v libx264 -profile:v baseline -pix_fmt yuv420p -crf 30 -maxrate 120k -bufsize 240k -g 30)
else
    codec=(-c:v mpeg4 -pix_fmt yuv420p -b:v 120k -g 30)
fi

for channel in 0 1 2 3; do
    for part in 1 2; do
        start=$(((part - 1) * seconds))
        ffmpeg -v error -y -f lavfi \
            -i "${sources[$channel]},trim=start=$start:end=$((start + seconds)),setpts=PTS-STARTPTS" \
            "${codec[@]}" -threads 1 -an -map_metadata -1 -fflags +bitexact -movflags +faststart \
            "$out/ch${channel}_video_part${part}.mp4"
    done
done
ls -l "$out"/ch?_video_part?.mp4
