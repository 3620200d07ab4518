#!/usr/bin/env bash
# Runs the unit benchmarks, the worst-block benchmark (worst block, p99 and
# p99.9 per unit variant beside the mean, and the decay cases, which make the
# exit status 1 when one breaks its bound) and, when the peer kit is present,
# the peer kit in the same invocation, then prints per peer-covered unit our
# figure, the best peer figure of the same rounds and their ratio.
#
#   scripts/bench.sh [build-dir]
#
# Environment:
#   PEER_KIT      directory of the peer kit (default: shared/perf next to the
#                 repository); set it to an empty or missing path to skip it.
#   BENCH_ROUNDS  side-by-side rounds for the peer comparison (default 5).
#   BENCH_REPS    short repetitions per benchmark in the full table (default 15).
#   BENCH_PASSES  passes of the worst-block benchmark; each block keeps its
#                 least time (default 3).
#   BENCH_CORPUS_RUNS  runs of the corpus benchmark; medians (default 3).
#   BENCH_NICE    niceness for the measured programs, ours and the kit's alike
#                 (default -20 when run as root, so that other work on a busy
#                 machine takes less of their wall-clock time; 0 to leave it).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case $build in /*) ;; *) build="$repo/$build" ;; esac
bin="$build/bench/bench_units"
peer_kit=${PEER_KIT-"$(dirname "$repo")/shared/perf"}
rounds=${BENCH_ROUNDS:-5}
reps=${BENCH_REPS:-15}
out="$build/bench"
[ -x "$bin" ] || { echo "bench.sh: $bin not built (run make build)" >&2; exit 1; }
mkdir -p "$out"
if [ "$(id -u)" = 0 ]; then niceness=${BENCH_NICE:--20}; else niceness=${BENCH_NICE:-0}; fi
run() { if [ "$niceness" != 0 ]; then nice -n "$niceness" "$@"; else "$@"; fi; }

echo "== every unit type: ns per sample, 48 kHz, blocks of 64 (median of $reps) =="
run "$bin" --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true \
  --benchmark_min_time=0.002 --benchmark_min_warmup_time=0.05 --benchmark_out="$out/results.json" --benchmark_out_format=json \
  --tsv="$out/table.tsv" | sed -n '/^unit (variant)/,$p'
echo "(JSON: $out/results.json)"

if [ -x "$build/bench/bench_sparse_search" ]; then
  echo
  echo "== matching-pursuit search, L = 1024: us per search (median of 5) =="
  run "$build/bench/bench_sparse_search" --benchmark_filter='BM_Search' --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true --benchmark_out="$out/search.json" --benchmark_out_format=json \
    > /dev/null 2>&1
  awk '/"name": "BM_Search.*_median"/ { split($2, a, "/"); kind = a[1]; sub(/.*BM_Search/, "", kind); atoms = a[2] }
       /"real_time":/ && atoms { gsub(/,/, "", $2); t[kind " " atoms] = $2; atoms = "" }
       END { for (A = 64; A <= 256; A *= 4) if (("Plain " A) in t)
               printf "A = %3d: per-atom %9.1f  across atoms %8.1f  speed-up %5.1fx\n", A, t["Plain " A], t["Across " A], t["Plain " A] / t["Across " A] }' \
    "$out/search.json"
fi

# Worst blocks per unit variant beside the mean, large parameters, and the
# decay cases (exit status 1 when one breaks its bound; reported at the end).
worst_status=0
if [ -x "$build/bench/bench_worst" ]; then
  echo
  run "$build/bench/bench_worst" --passes "${BENCH_PASSES:-3}" 2> "$out/worst_messages.txt" | tee "$out/worst.txt" \
    || worst_status=1
  echo "(table: $out/worst.txt)"
fi

# Parallel graphs: speed-up with two threads, the cost of splitting one graph
# into eight on one thread, and the dispatch of a step of empty graphs.
if [ -x "$build/bench/bench_graphs" ]; then
  echo
  echo "== parallel graphs: 8 graphs of heavy units, 1 and 2 threads =="
  run "$build/bench/bench_graphs" --rounds "${BENCH_GRAPH_ROUNDS:-31}" --blocks 500 | tee "$out/graphs.txt"
fi

# Corpus analysis on Dask (about half a minute): files/s serially and on local
# clusters of 1 and 2 workers, start-up, per-task overhead against a file's time.
if [ -f "$build/python/ugens/__init__.py" ] && /usr/bin/python3 -c 'import dask.distributed' 2> /dev/null; then
  echo
  echo "== corpus analysis on Dask: 40 files of 3 s, serial, 1 and 2 workers =="
  run env PYTHONPATH="$build/python" /usr/bin/python3 "$repo/bench/corpus_bench.py" --runs "${BENCH_CORPUS_RUNS:-3}" \
    --json "$out/corpus.json" 2> "$out/corpus_messages.txt" | tee "$out/corpus.txt"
fi

if [ -z "$peer_kit" ] || [ ! -f "$peer_kit/run.sh" ]; then
  echo
  echo "peer kit not found (PEER_KIT=$peer_kit): no peer comparison"
  exit "$worst_status"
fi

# Our bench names for the nine units the peer kit covers (its configuration:
# steady control-rate parameters, noise input).
peer_map="RMS	RMS (per-block freq)
SineShaper	SineShaper
CrossoverDistortion	CrossoverDistortion
Decimator	Decimator
DiodeRingMod	DiodeRingMod
ComplexRes	ComplexRes (D control)
Gammatone	Gammatone
SawDPW	SawDPW (control freq)
HairCell	HairCell"
filter='^unit/(RMS \(per-block|SineShaper|CrossoverDistortion|Decimator|DiodeRingMod|ComplexRes \(D|Gammatone|SawDPW \(control freq|HairCell)'

echo
echo "== side by side with the peer kit ($rounds rounds, ours then the kit's in each) =="
# The kit's run.sh builds it and measures once; the rounds then call its two
# programs directly (where run.sh left them) so that rounds alternate quickly.
run sh "$peer_kit/run.sh" > "$out/peer_kit_full.txt" 2>&1 || { echo "peer kit failed:" >&2; tail -5 "$out/peer_kit_full.txt" >&2; exit 1; }
kit_round() {
  if [ -x "$peer_kit/build/bench_O2" ] && [ -x "$peer_kit/build/bench_O3n" ]; then
    run "$peer_kit/build/bench_O2" --units 2> /dev/null && run "$peer_kit/build/bench_O3n" --units 2> /dev/null
  else
    run sh "$peer_kit/run.sh" 2>&1
  fi
}
: > "$out/peer_rounds.tsv"
for r in $(seq 1 "$rounds"); do
  # Short repetitions (about as long as the kit's) after a warm-up; median.
  run "$bin" --benchmark_filter="$filter" --benchmark_repetitions=15 --benchmark_report_aggregates_only=true \
    --benchmark_min_time=0.002 --benchmark_min_warmup_time=0.05 \
    --benchmark_out="$out/peer_round_ours.json" --benchmark_out_format=json \
    --tsv="$out/peer_round_ours.tsv" > /dev/null 2>&1
  kit_round > "$out/peer_round_kit.txt" || { echo "peer kit failed:" >&2; tail -5 "$out/peer_round_kit.txt" >&2; exit 1; }
  # one line per unit: round, unit, ours, best peer, its column
  awk -F'\t' -v round="$r" -v map="$peer_map" '
    BEGIN { n = split(map, lines, "\n"); for (i = 1; i <= n; i++) { split(lines[i], f, "\t"); ours_name[f[1]] = "unit/" f[2]; order[i] = f[1] } count = n }
    FILENAME ~ /tsv$/ { ours[$1] = $2; next }
    { k = split($0, w, " ") }
    k == 3 && w[2] ~ /^(faust|plain)-/ && w[1] !~ /^mp_search/ && w[3] ~ /^[0-9.]+$/ {
      if (!(w[1] in best) || w[3] + 0 < best[w[1]]) { best[w[1]] = w[3] + 0; col[w[1]] = w[2] }
    }
    END {
      for (i = 1; i <= count; i++) {
        u = order[i]
        if (!(u in best) || !(ours_name[u] in ours)) continue
        printf "%d\t%s\t%.4f\t%.4f\t%s\n", round, u, ours[ours_name[u]], best[u], col[u]
      }
    }' "$out/peer_round_ours.tsv" "$out/peer_round_kit.txt" >> "$out/peer_rounds.tsv"
done
cp "$out/peer_round_kit.txt" "$out/peer_kit_last.txt"

awk -F'\t' -v rounds="$rounds" '
  function median(list,   a, k, i, j, t) {
    k = split(list, a, " ")
    for (i = 2; i <= k; i++) { t = a[i] + 0; for (j = i - 1; j >= 1 && a[j] + 0 > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
    return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
  }
  !($2 in seen) { seen[$2] = 1; order[++n] = $2 }
  { ours[$2] = ours[$2] " " $3; best[$2] = best[$2] " " $4; ratio[$2] = ratio[$2] " " ($3 / $4); cols[$2] = cols[$2] " " $5 }
  END {
    printf "%-20s %12s %14s %10s   %s\n", "unit", "ours ns/smp", "best peer ns", "ratio", "per-round ratios (best peer column)"
    for (i = 1; i <= n; i++) {
      u = order[i]
      printf "%-20s %12.3f %14.3f %10.3f  %s  (%s )\n", u, median(ours[u]), median(best[u]), median(ratio[u]), ratio[u], cols[u]
    }
    print "(medians over the rounds; ratio = ours / best peer of the same round)"
  }' "$out/peer_rounds.tsv"
exit "$worst_status"
