#!/usr/bin/env bash
# Chat figures: the delay the program adds to the first streamed character, saves and loads of a
# 300-chat "chats.json", polls of a 200-turn chat, and memory with that store loaded.
#   bash bench/chat.sh [BUILD_DIR [BASE_BUILD_DIR]]    (default build-bench; bench/run.sh calls it)
# With a second build folder (or TESS_BENCH_BASE), the store and poll rows are measured for that
# build too in the same run, and shown beside as "before".
# The model is the fake Ollama of the tests. Prints figures beside their targets; a missed target
# never fails the run, only a step that cannot run does.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
build=$(cd "${1:-build-bench}" 2>/dev/null && pwd) || { echo "chat bench: no build folder ${1:-build-bench}" >&2; exit 1; }
tess="$build/tessarine"
cb="$build/bench/chat_bench"
sb="$build/bench/startbench"  # times the seeded start better than a curl loop; the curl loop is the fallback
fake="$root/tests/fakes/fake_ollama.py"
[[ -x "$tess" && -x "$cb" ]] || { echo "chat bench: $tess or $cb is not built" >&2; exit 1; }
base=${2:-${TESS_BENCH_BASE:-}}
if [[ -n "$base" ]]; then
  base=$(cd "$base" 2>/dev/null && pwd) || { echo "chat bench: no build folder ${2:-$TESS_BENCH_BASE}" >&2; exit 1; }
  [[ -x "$base/tessarine" && -x "$base/bench/chat_bench" ]] || { echo "chat bench: $base is not a bench build" >&2; exit 1; }
fi

# The program and the fake share one network namespace of their own (run.sh's, or one made here).
if [[ -z "${TESS_BENCH_NS:-}" ]] && unshare -n true 2>/dev/null; then
  exec unshare -n env TESS_BENCH_NS=1 bash "$here/chat.sh" "$build" ${base:+"$base"}
fi
[[ -n "${TESS_BENCH_NS:-}" ]] && ip link set lo up 2>/dev/null

QUESTIONS=${TESS_BENCH_CHAT_QUESTIONS:-10}
SAVES=${TESS_BENCH_CHAT_SAVES:-15}
POLLS=${TESS_BENCH_CHAT_POLLS:-200}
START_RUNS=${TESS_BENCH_CHAT_STARTS:-7}
work=$(mktemp -d /tmp/tess-chat-bench.XXXXXX)
f_pid="" t_pid="" t_dir=""
status=0

tess_env() {
  local d=$1; shift
  env -u XDG_DATA_HOME -u DISPLAY HOME="$d/home" TESSARINE_DATA_DIR="$d/data" TESSARINE_DOCS_DIR="$d/docs" \
    TESSARINE_URL_FILE="$d/url.txt" TESSARINE_STAY=1 "$@"
}
stop_tess() {
  [[ -n "$t_pid" ]] || return 0
  tess_env "$t_dir" "$tess" --quit >/dev/null 2>&1
  for _ in $(seq 100); do kill -0 "$t_pid" 2>/dev/null || break; sleep 0.05; done
  kill -0 "$t_pid" 2>/dev/null && kill -KILL "$t_pid" 2>/dev/null
  wait "$t_pid" 2>/dev/null
  t_pid=""
}
cleanup() {
  stop_tess
  stop_fake
  rm -rf "$work"
}
trap cleanup EXIT

# Starts the program on folder $1 (its data folder may hold a chats.json already); sets t_pid,
# t_port, t_secret, t_start_ms (spawn to the first 200 of /api/state). Fails after 20 s.
start_tess() {
  local d=$1 t0
  mkdir -p "$d/home" "$d/data" "$d/docs"
  echo "{\"lang\": \"en\", \"auto_update\": false, \"ollama_url\": \"http://127.0.0.1:$f_port\"}" >"$d/data/settings.json"
  t0=$(date +%s%N)
  # env execs the program, so $! is the program itself (a backgrounded function would be a subshell).
  env -u XDG_DATA_HOME -u DISPLAY HOME="$d/home" TESSARINE_DATA_DIR="$d/data" TESSARINE_DOCS_DIR="$d/docs" \
    TESSARINE_URL_FILE="$d/url.txt" TESSARINE_STAY=1 "$tess" >/dev/null 2>&1 &
  t_pid=$! t_dir=$d t_port="" t_secret=""
  for _ in $(seq 4000); do
    [[ -z "$t_port" && -s "$d/data/instance.json" ]] &&
      t_port=$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' "$d/data/instance.json")
    [[ -n "$t_port" && -z "$t_secret" && -s "$d/url.txt" ]] && t_secret=$(sed -n 's/.*[?&]k=//p' "$d/url.txt")
    if [[ -n "$t_port" && -n "$t_secret" ]] &&
      [[ $(curl -s -o /dev/null -w '%{http_code}' -H "Host: 127.0.0.1:$t_port" -H "Cookie: tessarine=$t_secret" \
        "http://127.0.0.1:$t_port/api/state") == 200 ]]; then
      t_start_ms=$(awk -v a="$t0" -v b="$(date +%s%N)" 'BEGIN { printf "%.0f", (b - a) / 1e6 }')
      return 0
    fi
    sleep 0.005
  done
  return 1
}
rss() { awk '/^VmRSS:/ { printf "%.1f MB", $2 / 1024 }' "/proc/$t_pid/status" 2>/dev/null; }

rows=()
row() { rows+=("$1|$2|$3|$4|$5"); }
row4() { rows+=("$1|$2||$3|$4"); }
val() { awk -v k="$1" '$1 == k { print $2; exit }' <<<"$2"; }
all() { awk -v k="$1" '$1 == k { $1 = ""; sub(/^ /, ""); print; exit }' <<<"$2"; }
verdict() { [[ -z "$1" ]] && { echo -; return; }; awk -v v="$1" -v t="$2" 'BEGIN { print (v + 0 < t + 0) ? "met" : "missed" }'; }
fmt() { [[ -n "$1" ]] && printf '%.2f ms' "$1" || echo "could not run"; }

echo; echo "Tessarine chat bench: $cb ($(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg))"

# The fake model: every writer answer streams in pieces of 4 characters, 20 ms apart, as a small
# local model would; planner and learner get the fake's defaults.
cat >"$work/script.json" <<'EOF'
{"models": ["gemma4:e4b"],
 "rules": [{"role": "writer", "reply": "The quarterly report says revenue rose 7% and costs fell 2%, mostly in the northern branches.",
            "piece_chars": 4, "delay_ms": 20}]}
EOF
# Starts the fake; with "nodelay" its accepted sockets get TCP_NODELAY, as Go's HTTP server (so
# Ollama) sets on every connection. Sets f_pid and f_port.
start_fake() {
  local wrap=()
  if [[ ${1:-} == nodelay ]]; then
    wrap=(-c 'import runpy, socket, sys
accept = socket.socket.accept
def nodelay(self):
    conn, addr = accept(self)
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return conn, addr
socket.socket.accept = nodelay
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")')
  fi
  : >"$work/fake.out"
  /usr/bin/python3 "${wrap[@]}" "$fake" --script "$work/script.json" --log "$work/fake.jsonl" >"$work/fake.out" 2>"$work/fake.err" &
  f_pid=$! f_port=""
  for _ in $(seq 1000); do
    f_port=$(sed -n 's/^PORT \([0-9]*\)$/\1/p' "$work/fake.out" 2>/dev/null)
    [[ -n "$f_port" ]] && return 0
    sleep 0.01
  done
  echo "chat bench: the fake Ollama did not start" >&2
  cat "$work/fake.err" >&2
  return 1
}
stop_fake() {
  [[ -n "$f_pid" ]] || return 0
  kill "$f_pid" 2>/dev/null
  wait "$f_pid" 2>/dev/null
  f_pid=""
}

# 1: first streamed character. The poller asks every 1 ms (the window asks every 450 ms); the
# baseline sends the program's own writer request straight to the fake and waits for its first piece.
# Run against the fake as it is, then with TCP_NODELAY on its sockets: the fake writes a reply's head
# and lines in separate sends, so without it a short reply waits for the program's delayed ACK.
first_char() { # mode label dir
  local mode=$1 label=$2 out a s
  start_fake "$mode" || { status=1; row4 "first character, $label" "fake did not start" "< 5 ms" "-"; return; }
  if ! start_tess "$3"; then
    echo "chat bench: the program did not start" >&2
    status=1
    row4 "first character, $label" "could not start" "< 5 ms" "-"
    stop_fake
    return
  fi
  echo "first character, $label: $QUESTIONS questions (+1 warm-up), each in a new chat, poll every 1 ms ..."
  if out=$("$cb" first "$t_port" "$t_secret" "$f_port" "$QUESTIONS"); then
    echo "  requests per turn before the answer: $(val requests "$out")"
    echo "  program, send -> first character (ms): $(all program_ms_all "$out")"
    echo "  fake alone, request -> first piece (ms): $(all direct_ms_all "$out")"
    echo "  added (ms): $(all added_ms_all "$out")"
    echo "  after the send, each request's arrival..end at the fake (medians, ms):" \
      "$(awk '$1 == "step" { printf "%s%s +%.1f..%.1f", sep, $2, $3, $4; sep = ", " }' <<<"$out")"
    echo "  medians: writer request at the fake after $(fmt "$(val before_writer_ms_median "$out")")," \
      "first character seen $(fmt "$(val writer_to_seen_ms_median "$out")") after that" \
      "(the fake alone: first piece $(fmt "$(val direct_arrive_to_piece_ms_median "$out")") after it took the request)"
    a=$(val added_ms_median "$out") s=$(val stream_added_ms_median "$out")
    row4 "first character, $label: added (median of $(val runs "$out"))" "$(fmt "$a")" "< 5 ms" "$(verdict "$a" 5)"
    row4 "  program: send -> first character seen" "$(fmt "$(val program_ms_median "$out")")" "" ""
    row4 "  fake alone: request -> first piece" "$(fmt "$(val direct_ms_median "$out")")" "" ""
    row4 "  POST /api/chat/send answered (the question saved first)" "$(fmt "$(val send_ms_median "$out")")" "" ""
    row4 "  added after the writer request reached the fake" "$(fmt "$s")" "" ""
  else
    status=1
    row4 "first character, $label" "could not run" "< 5 ms" "-"
  fi
  row4 "  VmRSS after those turns (empty store at start)" "$(rss)" "" ""
  stop_tess
  stop_fake
}
first_char plain "the fake as it is" "$work/t1"
first_char nodelay "the fake with TCP_NODELAY" "$work/t1n"
if sync=$("$cb" fsync "$work/sync" 10); then
  row4 "for scale: a 2 KiB file written and synced here (median of 10)" "$(fmt "$(val small_write_ms_median "$sync")")" "" ""
fi
start_fake plain || exit 1

# 2 and 3 for one build: the store in process, then the program over HTTP with that store loaded.
# Sets the s_* figures. 300 chats of 20 turns for save and load; the program's store is the same
# kind with its first chat grown to 200 turns.
store_figures() { # build label
  local b=$1 out
  s_load="" s_cold="" s_save="" s_fin="" s_wait="" s_get="" s_cached="" s_rebuilt="" s_start="" s_empty="" s_poll="" s_p95="" s_p99="" s_rss=""
  if out=$("$b/bench/chat_bench" store "$work/a" 3 "$SAVES"); then
    echo "  $2: load (ms): $(all load_ms_all "$out"); first save (ms): $(all cold_save_ms_all "$out");" \
      "save after one chat changed (ms): $(all save_ms_all "$out")"
    s_load=$(val load_ms_median "$out") s_cold=$(val cold_save_ms_median "$out") s_save=$(val save_ms_median "$out")
    s_fin=$(val finish_ms_median "$out") s_wait=$(val get_wait_ms_max "$out")
  else
    status=1
  fi
  if out=$("$b/bench/chat_bench" get "$work/t2/data" "$id" "$POLLS"); then
    s_get=$(val get_encode_ms_median "$out") s_cached=$(val cached_ms_median "$out") s_rebuilt=$(val rebuilt_ms_median "$out")
    s_kb=$(( $(val body_bytes "$out") / 1024 ))
  else
    status=1
  fi
  tess=$b/tessarine
  if [[ -x "$sb" ]]; then
    # Spawn to the first 200 of /api/state with the seeded data folder, and with none for scale.
    if out=$("$sb" "$tess" "$START_RUNS" 0 0 "$work/t2/data"); then
      s_start=$(val start_ms_median "$out")
      echo "  $2: start-up with the store (ms): $(all start_ms_all "$out")"
    else
      status=1
    fi
    if out=$("$sb" "$tess" "$START_RUNS" 0 0); then
      s_empty=$(val start_ms_median "$out")
      echo "  $2: start-up with no chats (ms): $(all start_ms_all "$out")"
    fi
  fi
  if start_tess "$work/t2"; then
    [[ -x "$sb" ]] || s_start=$t_start_ms
    local rss_start
    rss_start=$(rss)
    if out=$("$cb" poll "$t_port" "$t_secret" "$id" "$POLLS"); then
      s_poll=$(val poll_ms_median "$out") s_p95=$(val poll_ms_p95 "$out") s_p99=$(val poll_ms_p99 "$out")
    else
      status=1
    fi
    s_rss="$rss_start / $(rss)"
    stop_tess
  else
    echo "chat bench: $b/tessarine did not start with the seeded store" >&2
    status=1
  fi
  # The seeded files again for the next build: the program's saves may have rewritten them.
  cp "$work/a.json" "$work/a/chats.json" && cp "$work/t2.json" "$work/t2/data/chats.json"
}

if seeded=$("$cb" seed "$work/a" 300 20) && big=$("$cb" seed "$work/t2/data" 300 20 200); then
  cp "$work/a/chats.json" "$work/a.json" && cp "$work/t2/data/chats.json" "$work/t2.json"
  mb=$(awk -v b="$(val file_bytes "$seeded")" 'BEGIN { printf "%.1f", b / 1048576 }')
  echo "store: 300 chats x 20 turns, $mb MB of chats.json (answers $(val answer_chars_mean "$seeded") characters," \
    "$(val answer_bytes_mean "$seeded") bytes on average, 40% of chats Thai; half the turns with 2-5 sources)" \
    "on $(stat -f -c %T "$work")"
  id=$(val first_chat "$big")
  new_tess=$tess
  declare -A before=()
  if [[ -n "$base" ]]; then
    store_figures "$base" "before ($base)"
    for k in load cold save fin wait get start empty poll p95 p99 rss; do v="s_$k"; before[$k]=${!v}; done
  fi
  store_figures "$build" "now"
  tess=$new_tess
  was() { [[ -n "$base" ]] && echo "${before[$1]:-could not run}${2:-}" || echo "-"; }
  row "save after one chat changed (median of $SAVES)" "$(fmt "$s_save")" "$(was save " ms")" "< 30 ms" "$(verdict "$s_save" 30)"
  row "  end of a turn (finish: chat to the top, then save)" "$(fmt "$s_fin")" "$(was fin " ms")" "" ""
  row "  longest wait of a Get during those saves (store lock)" "$(fmt "$s_wait")" "$(was wait " ms")" "" ""
  row "load: newChatStore over the file, to the first answer (median of 3)" "$(fmt "$s_load")" "$(was load " ms")" "<= 100 ms" "$(verdict "$s_load" 100.001)"
  row "first save after a load" "$(fmt "$s_cold")" "$(was cold " ms")" "<= 100 ms" "$(verdict "$s_cold" 100.001)"
  row "poll in process, a 200-turn chat (${s_kb:-?} KiB): Get + encoding, as before" "$(fmt "$s_get")" "$(was get " ms")" "" ""
  row "  the store's kept answer / rebuilt after a streamed piece" "$(fmt "$s_cached") / $(fmt "$s_rebuilt")" "" "" ""
  how=$([[ -x "$sb" ]] && echo "median of $START_RUNS, bench/startbench" || echo "one start, curl loop")
  row "start-up with that store (28 MB) to the first 200 ($how)" "${s_start:-could not run} ms" "$(was start " ms")" "<= 250 ms" "$(verdict "$s_start" 250.001)"
  [[ -x "$sb" ]] && row "  the same start with no chats, for scale" "${s_empty:-could not run} ms" "$(was empty " ms")" "" ""
  row "GET /api/chat, 200-turn chat over HTTP (median of $POLLS)" "$(fmt "$s_poll")" "$(was poll " ms")" "<= 1 ms" "$(verdict "$s_poll" 1.001)"
  row "  p95 / p99" "$(fmt "$s_p95") / $(fmt "$s_p99")" "$(was p95 " ms") / $(was p99 " ms")" "p99 <= 2 ms" "$(verdict "$s_p99" 2.001)"
  row "VmRSS with that store loaded (after start / after the polls)" "${s_rss:-could not run}" "$(was rss)" "no higher than before" ""
else
  status=1
  row4 "save after one chat changed" "no fixture" "< 30 ms" "-"
fi

echo
{
  echo "measure|tessarine|before${base:+ ($base)}|target|result"
  printf '%s\n' "${rows[@]}"
} | awk -F'|' '{ for (i = 1; i <= NF; i++) { c[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) } n = NR }
  END { for (r = 1; r <= n; r++) { line = ""; for (i = 1; i <= 5; i++) line = line sprintf("%-" w[i] + 3 "s", c[r, i]); sub(/ +$/, "", line); print line } }'
exit "$status"
