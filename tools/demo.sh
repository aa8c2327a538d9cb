#!/bin/sh
# The demo: sample footage made with ffmpeg's lavfi sources (tools/demo_clips.sh),
# one whole batch through the command line's `run` with no model and no speech
# service, and the finished videos left in a demo workspace. The clips are kept
# between runs; the work folder starts afresh each time, so a second demo does
# not leave a second pair of videos beside the first.
set -eu
BUILD=${1:-build}
DEMO=${DEMO_DIR:-$BUILD/demo}
IN=$DEMO/clips
WORK=$DEMO/work
ZORV=$BUILD/zorv
HERE=$(dirname "$0")

if [ ! -x "$ZORV" ]; then
    echo "没有找到 $ZORV —— 先 make build" >&2
    exit 1
fi

sh "$HERE/demo_clips.sh" "$IN"
rm -rf "$WORK"

# No key, no speech or music service: the model-free roads of every stage.
# Every variable that reaches a service is cleared, from the program's own
# list, so a key in the user's shell never spends their credits here.
VARS="$HERE/../src/services/service_vars.def"
UNSET=$(sed -n 's/^SERVICE_VAR(\([A-Z0-9_]*\),.*/-u \1/p' "$VARS" 2>/dev/null || true)
if [ -z "$UNSET" ]; then
    echo "没有找到服务变量清单 $VARS —— 演示不跑，免得用上真的密钥" >&2
    exit 1
fi
# shellcheck disable=SC2086  # one word per variable name
env $UNSET \
    "$ZORV" run "$IN" --project demo --work "$WORK" --env /dev/null --no-model \
    --aspects 9:16 --max-variants 2

# Frame count and length of one video, from ffprobe.
frames() {
    ffprobe -v error -select_streams v:0 -count_packets \
        -show_entries stream=nb_read_packets -of default=nw=1:nk=1 "$1"
}
seconds() {
    ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 "$1"
}

echo
echo "演示完成："
echo "  成片      $WORK/output"
find "$WORK/output" -name '*.mp4' -type f 2>/dev/null | sort | while read -r v; do
    printf '            %s  %s 帧  %.2f 秒\n' "${v#"$WORK/output/"}" "$(frames "$v")" "$(seconds "$v")"
done
echo "  运行报告  $WORK/report.json"
echo "  补拍建议  $WORK/RESHOOT.txt"
echo "  素材      $IN"
echo "没有模型和配音服务时成片不带旁白、音乐，也不带素材原声。"
