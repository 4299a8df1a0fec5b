#!/usr/bin/env bash
# Times huevat's default job, as a whole process, against single-threaded
# peers run side by side in the same hyperfine session, and prints ms per
# picture, ns per pixel, peak memory and huevat's ratio to each peer.
# It reports; it sets no limits and fails on none.
#
#   bash bench/run.sh
#
# Installs what it needs from Debian (apt-get), builds the release binary in
# build-bench/, makes its inputs in a temporary folder and removes them after.
#   HUEVAT_BENCH_RUNS   timed runs per command (default 10; 3 warm-up runs first)
#   HUEVAT_BENCH_BUILD  build folder (default build-bench in the repository)
#   HUEVAT_BENCH_KEEP   set to keep the work folder (inputs, outputs, JSON)
#   HUEVAT_BENCH_BASELINE  another huevat binary (an older build) to time beside
#                       this one on the default job, for before/after figures
#   HUEVAT_BENCH_CORES  run everything on these processors only (a taskset list,
#                       e.g. 0,1), for a small machine's figures on a larger one
set -euo pipefail
if [ -n "${HUEVAT_BENCH_CORES:-}" ] && [ -z "${HUEVAT_BENCH_PINNED:-}" ]; then
  HUEVAT_BENCH_PINNED=1 exec taskset -c "$HUEVAT_BENCH_CORES" bash "$0" "$@"
fi

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${HUEVAT_BENCH_BUILD:-$repo/build-bench}
runs=${HUEVAT_BENCH_RUNS:-10}

# --- tools -------------------------------------------------------------------
packages=(cmake g++ make hyperfine imagemagick pngquant ffmpeg python3 python3-pil time)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
fi
# Debian's own programs by full path, so no wrapper earlier in PATH is timed.
convert=/usr/bin/convert
identify=/usr/bin/identify
python=/usr/bin/python3

# --- build -------------------------------------------------------------------
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DHUEVAT_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target huevat huevat_bench huevat_api_bench >/dev/null
huevat=$build/huevat

# --- inputs ------------------------------------------------------------------
work=$(mktemp -d)
if [ -z "${HUEVAT_BENCH_KEEP:-}" ]; then trap 'rm -rf "$work"' EXIT; fi
in=$work/in out=$work/out json=$work/json
mkdir -p "$in/batch" "$in/batch16" "$out/batch" "$out/batch16-j1" "$out/batch16-j2" "$json"
sample=$repo/samples/astronaut.tga
filter=Lanczos
scale() {  # scale WIDTH HEIGHT OUT: the sample, stretched to exactly that size
  "$convert" "$sample" -filter "$filter" -resize "$1x$2!" -type TrueColor -compress None "$3"
}
scale 1280 960 "$in/photo.tga"
scale 5120 3840 "$in/photo5120.tga"
"$convert" "$sample" -crop 1x1+160+100 +repage -type TrueColor -compress None "$in/one.tga"
cp "$sample" "$in/small.tga"
"$build/huevat_bench" --picture 1280 960 "$in/synthetic.tga"
"$convert" "$in/photo.tga" "$in/photo.png"
"$convert" "$in/synthetic.tga" "$in/synthetic.png"
# Eight different pictures with the photograph's statistics: rolled copies.
for i in 0 1 2 3 4 5 6 7; do
  "$convert" "$in/photo.tga" -roll "+$((i * 160))+$((i * 120))" -type TrueColor -compress None "$in/batch/p$i.tga"
done
# Sixteen for the parallel batch: those eight and the same rolled by half as much again.
for i in 0 1 2 3 4 5 6 7; do
  cp "$in/batch/p$i.tga" "$in/batch16/p$i.tga"
  "$convert" "$in/photo.tga" -roll "+$((i * 160 + 80))+$((i * 120 + 60))" -type TrueColor -compress None \
    "$in/batch16/q$i.tga"
done

echo "Huevat benchmark, $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) of the machine's $(nproc --all) processors ($(uname -m), $(grep -m1 'model name' /proc/cpuinfo 2>/dev/null | cut -d: -f2- | sed 's/^ //'))"
echo "huevat:   $huevat (Release, $(cd "$repo" && git describe --always --dirty 2>/dev/null || echo 'no git'))"
echo "peers:    ImageMagick $(dpkg-query -W -f='${Version}' imagemagick), pngquant $(dpkg-query -W -f='${Version}' pngquant)," \
     "ffmpeg $(dpkg-query -W -f='${Version}' ffmpeg), Pillow $("$python" -c 'import PIL; print(PIL.__version__)')," \
     "hyperfine $(dpkg-query -W -f='${Version}' hyperfine)"
echo "inputs (sample scaled by ImageMagick with -filter $filter -resize WxH!; synthetic from huevat_bench --picture):"
for f in one small photo synthetic photo5120; do
  printf '  %-16s %s  md5 %s\n' "$f.tga" "$("$identify" -format '%wx%h %[channels] %[bit-depth]-bit' "$in/$f.tga")" \
    "$(md5sum <"$in/$f.tga" | cut -c1-12)"
done
echo "  batch/p0..p7.tga the 1280 x 960 photo rolled by (160 i, 120 i); batch16/ those and q0..q7 rolled by (160 i + 80, 120 i + 60)"
echo "  photo.png, synthetic.png for pngquant"
echo "Huevat runs its default job with -d (no preview) and +o, printing its progress as usual;"
echo "huevat at its default threads (the processors), -t1 rows with --threads=1; the peers on one thread;
huevat-batch16-jobs2 on two workers; ${runs} runs after 3 warm-ups."
echo

# --- timing --------------------------------------------------------------------
# Each row: NAME PICTURES PIXELS_PER_PICTURE COMMAND... (run without a shell).
rows=()
row() { rows+=("$(printf '%s\t' "$@")"); }

hv="$huevat +o -d"
# A baseline's row comes right after the row it is compared with, so that
# the machine is in the same state for both (it drifts over minutes).
base=""
[ -n "${HUEVAT_BENCH_BASELINE:-}" ] && base="$(realpath "$HUEVAT_BENCH_BASELINE") +o -d"
baseline_row() {  # baseline_row NAME PIXELS ARGS: the baseline on the same job, when there is one
  if [ -n "$base" ]; then row "baseline-$1" 1 "$2" "$base $3"; fi
}
row huevat-1x1 1 1 "$hv -i$in/one.tga -o$out/one.gif"
baseline_row 1x1 1 "-i$in/one.tga -o$out/b-one.gif"
row huevat-320x200 1 64000 "$hv -i$in/small.tga -o$out/small.gif"
baseline_row 320x200 64000 "-i$in/small.tga -o$out/b-small.gif"
row huevat-photo 1 1228800 "$hv -i$in/photo.tga -o$out/photo.gif"
baseline_row photo 1228800 "-i$in/photo.tga -o$out/b-photo.gif"
row huevat-photo-t1 1 1228800 "$hv -i$in/photo.tga -o$out/photo-t1.gif --threads=1"
row huevat-synthetic-t1 1 1228800 "$hv -i$in/synthetic.tga -o$out/synthetic-t1.gif --threads=1"
# The fixed cost of a run beside copying a small file.
row cp-small 1 1 "cp $in/one.tga $out/cp-one.tga"
row huevat-synthetic 1 1228800 "$hv -i$in/synthetic.tga -o$out/synthetic.gif"
baseline_row synthetic 1228800 "-i$in/synthetic.tga -o$out/b-synthetic.gif"
row huevat-photo-pn 1 1228800 "$hv -i$in/photo.tga -o$out/photo-pn.gif -pn"
row huevat-photo-vd 1 1228800 "$hv -i$in/photo.tga -o$out/photo-vd.gif +vd"
row huevat-5120-s4 1 1228800 "$hv -i$in/photo5120.tga -o$out/photo-s4.gif -s4"
row huevat-photo-tga24 1 1228800 "$hv -i$in/photo.tga -o(24)$out/photo24.tga"
row huevat-batch8-hn 8 1228800 "$hv -i$in/batch/*.tga -o$out/batch/*.gif -hn$out/batch/series"
# A batch on two workers against one, where this build has the option.
if "$huevat" +o -d --jobs=1 "-i$in/one.tga" "-o$out/jobs-probe.gif" >/dev/null 2>&1; then
  row huevat-batch16-jobs1 16 1228800 "$hv --jobs=1 -i$in/batch16/*.tga -o$out/batch16-j1/*.gif"
  row huevat-batch16-jobs1-t1 16 1228800 "$hv --jobs=1 --threads=1 -i$in/batch16/*.tga -o$out/batch16-j1/*.gif"
  row huevat-batch16-jobs2 16 1228800 "$hv --jobs=2 -i$in/batch16/*.tga -o$out/batch16-j2/*.gif"
else
  echo "huevat does not accept --jobs=1: the batch of 16 on two workers against one is skipped."
  echo
fi

peers() {  # peers NAME: the four peers on in/NAME
  local n=$1
  row "imagemagick-$n" 1 1228800 \
    "env MAGICK_THREAD_LIMIT=1 $convert $in/$n.tga -dither FloydSteinberg -colors 256 $out/im-$n.gif"
  row "pngquant-$n" 1 1228800 \
    "env OMP_NUM_THREADS=1 pngquant --speed 4 --force --output $out/pq-$n.png 256 $in/$n.png"
  row "ffmpeg-$n" 1 1228800 \
    "ffmpeg -v error -y -threads 1 -filter_threads 1 -i $in/$n.tga -threads 1 -vf 'split[a][b];[a]palettegen[p];[b][p]paletteuse' $out/ff-$n.gif"
  row "pillow-$n" 1 1228800 \
    "$python -c 'import sys; from PIL import Image; Image.open(sys.argv[1]).quantize(256, method=Image.Quantize.FASTOCTREE).save(sys.argv[2])' $in/$n.tga $out/pil-$n.gif"
}
peers photo
peers synthetic

args=()
for r in "${rows[@]}"; do
  IFS=$'\t' read -r name _ _ command <<<"$r"
  args+=(-n "$name" "$command")
done
hyperfine -N --style basic -w 3 -r "$runs" --export-json "$json/all.json" "${args[@]}" >"$work/hyperfine.txt" 2>&1 || {
  cat "$work/hyperfine.txt"
  exit 1
}

# Peak memory: one more run of each under GNU time.
: >"$work/peak.tsv"
for r in "${rows[@]}"; do
  IFS=$'\t' read -r name _ _ command <<<"$r"
  mapfile -t argv < <(python3 -c 'import shlex, sys; print("\n".join(shlex.split(sys.argv[1])))' "$command")
  kb=$(/usr/bin/time -f %M "${argv[@]}" 2>&1 >/dev/null | tail -1)
  printf '%s\t%s\n' "$name" "$kb" >>"$work/peak.tsv"
done

if [ -n "${HUEVAT_BENCH_BASELINE:-}" ]; then
  for job in one small photo synthetic; do
    if cmp -s "$out/$job.gif" "$out/b-$job.gif"; then same=same; else same=DIFFERENT; fi
    echo "output of $job.gif against the baseline's: $same"
  done
  echo
fi
printf '%s\n' "${rows[@]}" >"$work/rows.tsv"
python3 - "$json/all.json" "$work/rows.tsv" "$work/peak.tsv" <<'EOF'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[2]) if line.strip()]
peak = dict(line.split() for line in open(sys.argv[3]) if line.strip())
median, cpu = {}, {}
print("ms/picture: median wall time (min, standard deviation); cpu: user + system, mean")
print(f"{'command':22} {'ms/picture':>11} {'(min)':>8} {'±σ':>7} {'cpu ms':>8} {'ns/pixel':>9} {'peak MB':>8}")
for name, pictures, pixels, *_ in rows:
    r = results[name]
    pictures, pixels = int(pictures), int(pixels)
    ms = r["median"] * 1000 / pictures
    median[name] = ms
    cpu[name] = (r["user"] + r["system"]) * 1000 / pictures
    print(f"{name:22} {ms:11.2f} {r['min'] * 1000 / pictures:8.2f} {(r['stddev'] or 0) * 1000 / pictures:7.2f}"
          f" {cpu[name]:8.1f} {ms * 1e6 / pixels:9.1f} {int(peak.get(name, 0)) / 1024:8.1f}")
print()
print("huevat's default job against each peer on the same 1280 x 960 picture:")
print(f"  {'picture':10} {'peer':12} {'wall ratio':>10} {'cpu ratio':>10}   median wall times")
for picture in ("photo", "synthetic"):
    own = f"huevat-{picture}"
    for peer in ("imagemagick", "pngquant", "ffmpeg", "pillow"):
        other = f"{peer}-{picture}"
        print(f"  {picture:10} {peer:12} {median[own] / median[other]:10.3f} {cpu[own] / cpu[other]:10.3f}"
              f"   {median[own]:.1f} ms vs {median[other]:.1f} ms")
print()
print("huevat with --threads=1 against each peer:")
for picture in ("photo", "synthetic"):
    own = f"huevat-{picture}-t1"
    for peer in ("imagemagick", "pillow"):
        other = f"{peer}-{picture}"
        print(f"  {picture:10} {peer:12} {median[own] / median[other]:10.3f} {cpu[own] / cpu[other]:10.3f}")
print()
print("huevat's cpu time / wall time (above 1: more than one core busy):")
for name in ("huevat-photo", "huevat-synthetic", "huevat-photo-t1", "huevat-5120-s4"):
    print(f"  {name:22} {cpu[name] / median[name]:6.2f}")
print(f"fixed cost: huevat-1x1 / cp-small = {median['huevat-1x1'] / median['cp-small']:.2f}")
if "huevat-batch16-jobs2" in median:
    print()
    print("batch of 16 on two workers against one (per picture, --jobs=2 / --jobs=1):"
          f" wall {median['huevat-batch16-jobs2'] / median['huevat-batch16-jobs1']:.3f},"
          f" cpu {cpu['huevat-batch16-jobs2'] / cpu['huevat-batch16-jobs1']:.3f}")
    if "huevat-batch16-jobs1-t1" in median:
        print("  against one worker on one thread (--jobs=2 / --jobs=1 --threads=1):"
              f" wall {median['huevat-batch16-jobs2'] / median['huevat-batch16-jobs1-t1']:.3f}"
              f" ({median['huevat-batch16-jobs1-t1'] / median['huevat-batch16-jobs2']:.2f} times as fast)")
if "baseline-photo" in median:
    print()
    print("this build against the baseline binary (wall ratio, cpu ratio):")
    for job in ("1x1", "320x200", "photo", "synthetic"):
        print(f"  {job:10} {median['huevat-' + job] / median['baseline-' + job]:6.3f}"
              f" {cpu['huevat-' + job] / cpu['baseline-' + job]:6.3f}")
print()
print("goals: huevat-photo / pillow-photo <= 0.20, huevat-photo / imagemagick-photo <= 0.07,"
      " huevat-photo-t1 / pillow-photo <= 0.25,"
      " batch16 jobs2 / jobs1 --threads=1 <= 0.625, huevat-1x1 / cp-small <= 2")
EOF

# --- large pictures --------------------------------------------------------------
# One run each under GNU time: wall seconds and peak memory against the
# picture's own bytes (3 a pixel), from 0.06 M to 48 M pixels; version 2 histograms,
# as a version 1 one fills before 48 M pixels of a photograph.
echo
echo "time and peak memory by picture size (one run each; peak / picture bytes should stay under 3):"
printf '  %-24s %10s %9s %9s %8s %8s\n' job Mpixels seconds ns/pixel 'peak MB' '/bytes'
for size in 320x200 640x480 1280x960 2560x1920 5120x3840 8000x6000; do
  w=${size%x*} h=${size#*x}
  big=$work/big-$size.tga
  scale "$w" "$h" "$big"
  for job in "gif::$out/big.gif" "gif -s4:-s4:$out/big-s4.gif" "tga24::(24)$out/big.tga" "tga24 -s4:-s4:(24)$out/big-s4.tga"; do
    IFS=: read -r label opt target <<<"$job"
    if [ "$size" != 8000x6000 ] && [ -n "$opt" ]; then continue; fi
    # The wall time from bash's clock (GNU time gives hundredths only).
    start=$EPOCHREALTIME
    kb=$(/usr/bin/time -f "%M" "$huevat" +o -d -q --histogram-version=2 $opt "-i$big" "-o$target" 2>&1 >/dev/null | tail -1)
    secs=$(python3 -c "import sys; print(float(sys.argv[2]) - float(sys.argv[1]))" "$start" "$EPOCHREALTIME")
    python3 -c 'import sys; w,h,s,kb=map(float,sys.argv[2:6]); px=w*h
print(f"  {sys.argv[1]:24} {px/1e6:10.2f} {s:9.3f} {s*1e9/px:9.1f} {kb/1024:8.1f} {kb*1024/(3*px):8.2f}")' \
      "$size $label" "$w" "$h" "$secs" "$kb"
  done
  rm -f "$big"
done

# --- the library -----------------------------------------------------------------
echo
echo "the bundled sample in-process through the C API, beside the same job as a process:"
"$build/huevat_api_bench" "$huevat" "$sample" 50

# --- a long series into a version 2 histogram ----------------------------------
# 100 pictures of 1280 x 960, the photograph rolled, scaled and tinted, counted
# into one version 2 file (version 1 fills long before), and the palette built
# from that file.
series=$in/series
mkdir -p "$series"
for i in $(seq 0 99); do
  "$convert" "$in/photo.tga" -roll "+$((i * 97 % 1280))+$((i * 61 % 960))" \
    -distort SRT "$(printf '1.%02d' $((i % 9 * 5))),0" -modulate "$((94 + i % 13)),$((90 + i % 21)),$((96 + i % 9))" \
    -type TrueColor -compress None "$series/s$(printf %03d "$i").tga"
done
echo
echo "A series of 100 pictures of 1280 x 960 (the photo rolled by (97 i, 61 i), scaled by 1.00-1.40,"
echo "brightness, saturation and hue modulated), counted with -hn, 3 runs after 1 warm-up:"
hyperfine -N --style basic -w 1 -r 3 --export-json "$json/series.json" \
  -n series-v2 "$huevat +o -d -q -i$series/*.tga -hn$out/series2 --histogram-version=2" >"$work/series.txt" 2>&1 || {
  cat "$work/series.txt"
  exit 1
}
code=0
"$huevat" +o -d "-i$series/*.tga" "-hn$out/series1" >"$work/series1.txt" 2>&1 || code=$?
read_pictures=$(grep -c '^Reading .*\.\.\.$' "$work/series1.txt" || true)
"$python" - "$json/series.json" "$(stat -c %s "$out/series2.kvt")" "$code" "$read_pictures" <<'PYTHON'
import json, sys
r = json.load(open(sys.argv[1]))["results"][0]
print(f"  version 2: {r['median']:.2f} s median ({r['median'] * 10:.1f} ms a picture), file {int(sys.argv[2]):,} bytes")
print(f"  version 1: exit code {sys.argv[3]}, full at picture {sys.argv[4]}")
PYTHON
echo "  building the palette from the version 2 file (huevat_bench --palette):"
"$build/huevat_bench" --palette "$out/series2.kvt" 20 | sed 's/^/    /'
