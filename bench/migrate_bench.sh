#!/usr/bin/env bash
# Aggregate throughput of qel_migrate over a generated tree, with 1, 2 and 4
# workers in thread and process mode, timed by hyperfine (not installed by
# scripts/bootstrap: apt-get install hyperfine). Run by hand from the
# repository root after building:
#   bash bench/migrate_bench.sh [megabytes, default 200] [build folder, default build]
# The tree and the containers live in $TMPDIR/qel-migrate-bench/ and are
# removed at the end. The aggregate MB/s of each run is the tool's own
# "aggregate encode" line; hyperfine adds the wall time of the whole program.
set -euo pipefail
MB=${1:-200}
BUILD=${2:-build}
ROOT=${TMPDIR:-/tmp}/qel-migrate-bench
TOOL=$(realpath "$BUILD/bin/qel_migrate")
command -v hyperfine >/dev/null || { echo "hyperfine is not installed (apt-get install hyperfine)" >&2; exit 1; }
rm -rf "$ROOT"
mkdir -p "$ROOT"
trap 'rm -rf "$ROOT"' EXIT

python3 - "$ROOT/src" "$MB" <<'PY'
import os, random, sys
root, mb = sys.argv[1], int(sys.argv[2])
rnd = random.Random(7)
size = 2 * 1024 * 1024
for i in range(max(1, mb // 2)):
    folder = os.path.join(root, f"part{i % 5}", f"day{i % 7}")
    os.makedirs(folder, exist_ok=True)
    kind = i % 3
    lines, total, row = [], 0, 0
    while total < size:
        if kind == 0:
            line = f"{row},sensor{rnd.randrange(40)},{rnd.random() * 100:.3f},{rnd.choice(['ok', 'warn', 'fail'])}\n"
        elif kind == 1:
            line = (f"2024-03-{1 + row % 28:02d}T{row % 24:02d}:{row % 60:02d}:{rnd.randrange(60):02d}Z "
                    f"{rnd.choice(['INFO', 'WARN', 'DEBUG'])} worker-{rnd.randrange(16)} handled request "
                    f"{rnd.randrange(10**6)} in {rnd.randrange(900)}ms\n")
        else:
            line = f'{{"id":{row},"user":"u{rnd.randrange(500)}","amount":{rnd.randrange(10**5) / 100},"ok":{"true" if rnd.random() < .9 else "false"}}}\n'
        lines.append(line)
        total += len(line)
        row += 1
    name = ["readings.csv", "service.log", "events.ndjson"][kind]
    with open(os.path.join(folder, f"{i:03d}-{name}"), "w") as f:
        f.write("".join(lines))
PY
du -sh "$ROOT/src"

for mode in thread process; do
  for w in 1 2 4; do
    out="$ROOT/dst-$mode-$w"
    # hyperfine runs its commands through a shell: the paths reach it as
    # variables it expands, never as text it splits (TMPDIR may hold spaces,
    # and "rm -rf" must never see a path cut in two).
    export BENCH_TOOL="$TOOL" BENCH_SRC="$ROOT/src" BENCH_OUT="$out" BENCH_RUN="$ROOT/run.txt"
    hyperfine --runs 1 --prepare 'rm -rf "$BENCH_OUT"' --export-json "$ROOT/h.json" \
      '"$BENCH_TOOL" "$BENCH_SRC" "$BENCH_OUT" --workers '"$w"' --mode '"$mode"' > "$BENCH_RUN"' >/dev/null
    wall=$(python3 -c "import json, sys; print('%.1f' % json.load(open(sys.argv[1]))['results'][0]['mean'])" \
      "$ROOT/h.json")
    agg=$(grep 'aggregate encode' "$ROOT/run.txt" | sed 's/.*: //')
    echo "$mode workers=$w  wall ${wall}s  aggregate $agg"
  done
done
