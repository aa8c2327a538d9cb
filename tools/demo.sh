#!/bin/sh
# The demo: sample footage made with ffmpeg's lavfi sources, one whole batch
# through the command line's `run` with no model and no speech service, and
# the finished videos left in a demo workspace.
set -eu
BUILD=${1:-build}
DEMO=${DEMO_DIR:-$BUILD/demo}
IN=$DEMO/input_assets
WORK=$DEMO/work
ZORV=$BUILD/zorv
mkdir -p "$IN"

# Eight short clips of distinct content, portrait and landscape; one carries a tone.
clip() {
    name=$1; src=$2; size=$3; shift 3
    [ -s "$IN/$name" ] && return 0
    ffmpeg -v error -y -f lavfi -i "$src=size=$size:rate=30" "$@" \
        -c:v libx264 -preset veryfast -pix_fmt yuv420p -t 5 "$IN/$name"
}
clip 01_bars.mp4      smptebars  540x960
clip 02_pattern.mp4   testsrc2   540x960
clip 03_fractal.mp4   mandelbrot 540x960
clip 04_life.mp4      life       540x960
clip 05_colours.mp4   rgbtestsrc 540x960
clip 06_wide.mp4      testsrc    960x540
clip 07_wide_hd.mp4   smptehdbars 960x540
[ -s "$IN/08_tone.mp4" ] || ffmpeg -v error -y \
    -f lavfi -i "cellauto=size=540x960:rate=30:rule=110" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000" \
    -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -t 5 "$IN/08_tone.mp4"

if [ ! -x "$ZORV" ]; then
    echo "没有找到 $ZORV —— 先 make build" >&2
    exit 1
fi
# No key, no speech service: the model-free roads of every stage.
env -u ARK_API_KEY -u RELAY_API_KEY -u ELEVENLABS_API_KEY \
    "$ZORV" run "$IN" --project demo --work "$WORK" --env /dev/null --no-model \
    --aspects 9:16 --max-variants 2

echo
echo "演示完成："
echo "  成片      $WORK/output"
ls -1 "$WORK/output" 2>/dev/null | sed 's/^/            /'
echo "  运行报告  $WORK/report.json"
echo "  补拍建议  $WORK/RESHOOT.txt"
