#!/usr/bin/env bash
# Opening a vault from nothing (no .qel yet) beside one sqlite3 process that
# fills the same two kinds of full-text table from the same files, on the
# vaults of bench/big_vault.h (10,000 and 100,000 documents), interleaved
# and pinned to the same cores.
#   bench/fill_open.sh [QEL]
#
#   qel     `qel server` from its start until the boot pipeline's
#           WarmGraphCache step has ended (the index is complete and
#           searchable; the segment merge of MergeFullText follows in the
#           background and is shown apart), and its peak resident memory
#   sqlite3 one transaction: a row per Markdown file (path, size, time),
#           then an FTS5 table (unicode61) and a contentless trigram table
#           (detail=none) of the files' texts, read with readfile()
#
# SIZES picks the vaults (default "10000 100000"), RUNS the rounds (default
# 3), CORES the cores both are pinned to (default 0-5). Prints each run and
# the medians.
set -euo pipefail
QEL=${1:-./build-release/qel}
BIG_VAULT=${BIG_VAULT:-./build-release/bench/big_vault}
RUNS=${RUNS:-3}
CORES=${CORES:-0-5}
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT

now() { date +%s.%N; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

# run_qel VAULT: "seconds-to-open seconds-to-merged peak-kB"
run_qel() {
  local vault=$1 pid start open merged hwm=0 h
  rm -rf "$vault/.qel" "$T/config" && mkdir -p "$T/config"
  start=$(now)
  QEL_CONFIG_HOME="$T/config" taskset -c "$CORES" "$QEL" server --port 0 --vault "$vault" >"$T/out" 2>"$T/err" &
  pid=$!
  open=
  while :; do
    kill -0 "$pid" 2>/dev/null || { echo "qel: the server ended" >&2; cat "$T/err" >&2; exit 1; }
    h=$(awk '$1 == "VmHWM:" {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    [ -n "$h" ] && [ "$h" -gt "$hwm" ] && hwm=$h
    if [ -z "$open" ] && grep -q 'pipeline: WarmGraphCache: \(done\|skipped\)' "$T/err"; then
      open=$(echo "$(now) - $start" | bc)
      hwm_open=$hwm
    fi
    if grep -q 'pipeline: MergeFullText: \(done\|skipped\)' "$T/err"; then
      merged=$(echo "$(now) - $start" | bc)
      break
    fi
    sleep 0.05
  done
  kill "$pid" && wait "$pid" 2>/dev/null || true
  echo "$open $merged $hwm_open"
}

# run_sqlite VAULT: "seconds peak-kB"
run_sqlite() {
  local vault=$1 db=$T/peer.db
  rm -f "$db" "$db-wal" "$db-shm"
  cat >"$T/fill.sql" <<'EOF'
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
CREATE TABLE documents (id integer PRIMARY KEY AUTOINCREMENT, rel_path text UNIQUE NOT NULL, file_size integer, file_mtime integer);
CREATE VIRTUAL TABLE documents_fts USING fts5(title, content, tags, tokenize='unicode61 remove_diacritics 2');
CREATE VIRTUAL TABLE documents_grams USING fts5(title, content, tags, content='', detail=none, columnsize=0, tokenize='trigram');
BEGIN;
INSERT INTO documents (rel_path, file_size, file_mtime)
  SELECT name, length(data), mtime FROM fsdir('personal') WHERE name GLOB '*.md' ORDER BY name;
INSERT INTO documents_fts (rowid, title, content, tags) SELECT id, rel_path, readfile(rel_path), '' FROM documents;
INSERT INTO documents_grams (rowid, title, content, tags) SELECT id, rel_path, readfile(rel_path), '' FROM documents;
COMMIT;
EOF
  local start took
  start=$(now)
  (cd "$vault" && /usr/bin/time -f %M -o "$T/peak" taskset -c "$CORES" sqlite3 "$db" <"$T/fill.sql" >/dev/null)
  took=$(echo "$(now) - $start" | bc)
  echo "$took $(cat "$T/peak")"
}

for n in ${SIZES:-10000 100000}; do
  vault=$("$BIG_VAULT" "$n")
  echo "vault of $n documents ($vault)"
  : >"$T/q" && : >"$T/s"
  for r in $(seq "$RUNS"); do
    q=$(run_qel "$vault")
    s=$(run_sqlite "$vault")
    echo "$q" >>"$T/q" && echo "$s" >>"$T/s"
    echo "  run $r  qel open $(cut -d' ' -f1 <<<"$q") s (merged $(cut -d' ' -f2 <<<"$q") s, peak $(cut -d' ' -f3 <<<"$q") kB)  sqlite3 $(cut -d' ' -f1 <<<"$s") s (peak $(cut -d' ' -f2 <<<"$s") kB)"
  done
  qo=$(cut -d' ' -f1 "$T/q" | median) qm=$(cut -d' ' -f2 "$T/q" | median) qp=$(cut -d' ' -f3 "$T/q" | median)
  so=$(cut -d' ' -f1 "$T/s" | median) sp=$(cut -d' ' -f2 "$T/s" | median)
  echo "  median  qel open $qo s (merged $qm s, peak $qp kB)  sqlite3 $so s (peak $sp kB)  ratio $(echo "scale=2; $qo / $so" | bc)x"
done
