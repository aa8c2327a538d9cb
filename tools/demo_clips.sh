#!/bin/sh
# Sample footage for the demo, made with ffmpeg's lavfi sources: distinct
# scenes that move steadily and are well exposed, so the screen keeps them.
# Eight fill a portrait frame (one of them a still image, one with sound),
# two are landscape. A clip already there is kept; a clip is written under
# a name without a media suffix first, so a cut-short run leaves no half clip
# for the batch to pick up.
#   sh tools/demo_clips.sh <folder> [seconds per clip, default 5]
set -eu
OUT=${1:?usage: demo_clips.sh <folder> [seconds]}
SECS=${2:-5}
mkdir -p "$OUT"

# clip NAME SOURCE [video filter]
clip() {
    name=$1; src=$2; vf=${3:-null}
    [ -s "$OUT/$name" ] && return 0
    ffmpeg -v error -y -f lavfi -i "$src" -vf "$vf" -an \
        -c:v libx264 -preset veryfast -pix_fmt yuv420p -t "$SECS" -f mp4 "$OUT/$name.part"
    mv "$OUT/$name.part" "$OUT/$name"
}

# Portrait scenes.
clip 01_pattern.mp4 "testsrc2=size=540x960:rate=30"
clip 02_fractal.mp4 "mandelbrot=size=540x960:rate=30"
# Random sources get fixed colours and seeds: a random draw can come out too
# bright or too still, and the demo must give the same footage every time.
clip 03_grid.mp4    "gradients=size=540x960:rate=30:speed=0.05:c0=0x2a4d8f:c1=0xe0a040:x0=0:y0=0:x1=540:y1=960:seed=1" "drawgrid=w=54:h=54:t=3:c=white@0.8"
# Generated patterns change ten times a second, shown at 30 frames: lively but not shaky.
clip 04_triangles.mp4 "sierpinski=size=540x960:rate=10:type=triangle:jump=1:seed=1" \
    "fps=30,lutrgb=r='val*0.6+90':g='val*0.3+120':b='val*0.5+60'"
# A slow push-in on a still pattern: the whole frame moves a little each frame.
clip 05_ramps.mp4   "yuvtestsrc=size=720x1280:rate=30" "zoompan=z='1+0.003*on':d=1:s=540x960:fps=30"
clip 06_life.mp4 \
    "life=size=270x480:rate=10:mold=10:ratio=0.3:seed=1:death_color=#f0e0c0:life_color=#306030:mold_color=#c08040" \
    "scale=540:960:flags=neighbor,fps=30"

# A push-in with sound: a two-note tune the screen hears as usable audio.
if [ ! -s "$OUT/07_tone.mp4" ]; then
    ffmpeg -v error -y -f lavfi -i "smptehdbars=size=720x1280:rate=30" \
        -f lavfi -i "aevalsrc=0.3*sin(2*PI*(440+220*lt(mod(t\,1)\,0.5))*t):sample_rate=48000" \
        -vf "zoompan=z='1+0.003*on':d=1:s=540x960:fps=30" \
        -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -t "$SECS" -f mp4 "$OUT/07_tone.part"
    mv "$OUT/07_tone.part" "$OUT/07_tone.mp4"
fi

# A still image at full portrait size.
if [ ! -s "$OUT/08_chart.png" ]; then
    ffmpeg -v error -y -f lavfi -i "colorchart=preset=reference:patch_size=90x90" -frames:v 1 \
        -vf "scale=1080:1920:flags=neighbor" -c:v png -f image2 -update 1 "$OUT/08_chart.part"
    mv "$OUT/08_chart.part" "$OUT/08_chart.png"
fi

# Landscape scenes.
clip 09_wide.mp4     "testsrc=size=960x540:rate=30"
clip 10_wide_pan.mp4 "pal75bars=size=1280x720:rate=30" "zoompan=z='1.2':x='on*2':d=1:s=960x540:fps=30"
