#!/usr/bin/env bash
# Start-up, idle memory and HTTP figures of the built program, side by side with nginx.
#   bash bench/run.sh [BUILD_DIR]      (default build-bench; `make bench` builds and calls it)
# Prints figures beside their targets; a missed target never fails the run, only a step that cannot run does.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
build=$(cd "${1:-build-bench}" 2>/dev/null && pwd) || { echo "bench: no build folder ${1:-build-bench}" >&2; exit 1; }
tess="$build/tessarine"
[[ -x "$tess" ]] || { echo "bench: $tess is not built" >&2; exit 1; }

# One network namespace for the whole run: the program may take its usual port and nothing else is touched.
# The browser driver's packages come from the npm registry, which cannot be reached from inside it.
if [[ -z "${TESS_BENCH_NS:-}" ]]; then
  bash "$here/ui.sh" --prepare "$build" || exit 1
fi
if [[ -z "${TESS_BENCH_NS:-}" ]] && unshare -n true 2>/dev/null; then
  exec unshare -n env TESS_BENCH_NS=1 bash "$here/run.sh" "$build"
fi
if [[ -n "${TESS_BENCH_NS:-}" ]]; then
  ip link set lo up 2>/dev/null || true
  where="own network namespace"
else
  where="host network (unshare -n unavailable)"
fi

RUNS=${TESS_BENCH_RUNS:-10}
WRK_ARGS=(-t2 -c50 -d"${TESS_BENCH_DURATION:-5s}" --latency)
work=$(mktemp -d /tmp/tess-bench.XXXXXX)
t_pid="" t_dir="" ngx_pid=""
status=0

cleanup() {
  if [[ -n "$t_pid" ]] && kill -0 "$t_pid" 2>/dev/null; then
    tess_env "$t_dir" "$tess" --quit >/dev/null 2>&1
    kill -0 "$t_pid" 2>/dev/null && kill "$t_pid" 2>/dev/null
  fi
  if [[ -n "$ngx_pid" ]] && kill -0 "$ngx_pid" 2>/dev/null; then
    kill -QUIT "$ngx_pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$ngx_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The environment of a black-box instance: its own home, data, documents and URL file.
tess_env() {
  local d=$1; shift
  env -u XDG_DATA_HOME -u DISPLAY HOME="$d/home" TESSARINE_DATA_DIR="$d/data" TESSARINE_DOCS_DIR="$d/docs" \
    TESSARINE_URL_FILE="$d/url.txt" "$@"
}

# Starts an instance in folder $1; sets t_pid, t_port, t_secret. Fails after 10 s.
start_tess() {
  local d=$1
  mkdir -p "$d/home" "$d/data" "$d/docs"
  echo '{"auto_update": false}' >"$d/data/settings.json"
  # env execs the program, so $! is the program itself (a backgrounded function would be a subshell).
  env -u XDG_DATA_HOME -u DISPLAY HOME="$d/home" TESSARINE_DATA_DIR="$d/data" TESSARINE_DOCS_DIR="$d/docs" \
    TESSARINE_URL_FILE="$d/url.txt" "$tess" >/dev/null 2>&1 &
  t_pid=$! t_dir=$d
  t_port="" t_secret=""
  for _ in $(seq 2000); do
    [[ -z "$t_port" && -s "$d/data/instance.json" ]] &&
      t_port=$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' "$d/data/instance.json")
    [[ -n "$t_port" && -z "$t_secret" && -s "$d/url.txt" ]] && t_secret=$(sed -n 's/.*[?&]k=//p' "$d/url.txt")
    if [[ -n "$t_port" && -n "$t_secret" ]] &&
      [[ $(curl -s -o /dev/null -w '%{http_code}' -H "Host: 127.0.0.1:$t_port" -H "Cookie: tessarine=$t_secret" \
        "http://127.0.0.1:$t_port/api/state") == 200 ]]; then
      return 0
    fi
    sleep 0.005
  done
  return 1
}

stop_tess() {
  tess_env "$1" "$tess" --quit >/dev/null 2>&1
  for _ in $(seq 100); do kill -0 "$t_pid" 2>/dev/null || break; sleep 0.05; done
  kill -0 "$t_pid" 2>/dev/null && kill -KILL "$t_pid" 2>/dev/null
  wait "$t_pid" 2>/dev/null
  t_pid=""
}

rows=()
row() { rows+=("$1|$2|$3|$4|$5"); }
verdict() { # value target-max -> "met" / "missed"
  awk -v v="$1" -v t="$2" 'BEGIN { print (v + 0 < t + 0) ? "met" : "missed" }'
}

# Other work on the machine moves every figure: show how busy it was.
echo "Tessarine bench: $tess ($where, $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg))"

# 1 and 2: start-up to the first served request, and idle memory 2 s after start.
start_med="" rss_kb=""
if [[ -x "$build/bench/startbench" ]]; then
  echo "start-up: $RUNS runs (spawn -> first 200 of /api/state, instance.json waited for with inotify) ..."
  out=$("$build/bench/startbench" "$tess" "$RUNS" 3 2000) || status=1
  start_med=$(awk '$1=="start_ms_median"{print $2}' <<<"$out")
  rss_kb=$(awk '$1=="rss_kb_median"{print $2}' <<<"$out")
  threads=$(awk '$1=="threads_median"{print $2}' <<<"$out")
  echo "  runs (ms): $(awk '$1=="start_ms_all"{$1=""; print}' <<<"$out")"
  how="median of $(awk '$1=="start_runs"{print $2}' <<<"$out")"
  echo "  medians: instance.json seen at $(awk '$1=="instance_ms_median"{print $2}' <<<"$out") ms," \
    "URL file at $(awk '$1=="url_ms_median"{print $2}' <<<"$out") ms"
else
  # Without the helper: a bash poll with curl, coarser by a few milliseconds per try.
  echo "start-up: bench/startbench not built, polling with curl instead ($RUNS runs) ..."
  all=()
  for i in $(seq "$RUNS"); do
    d="$work/s$i"
    t0=$(date +%s%N)
    if start_tess "$d"; then
      t1=$(date +%s%N)
      all+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", (b - a) / 1e6 }')")
      if [[ $i == 1 ]]; then
        sleep "$(awk -v a="$t0" -v n="$(date +%s%N)" 'BEGIN { s = 2 - (n - a) / 1e9; print (s > 0 ? s : 0) }')"
        rss_kb=$(awk '/^VmRSS:/{print $2}' "/proc/$t_pid/status")
        threads=$(awk '/^Threads:/{print $2}' "/proc/$t_pid/status")
      fi
      stop_tess "$d"
    else
      status=1
      [[ -n "$t_pid" ]] && kill -KILL "$t_pid" 2>/dev/null
      t_pid=""
    fi
    rm -rf "$d"
  done
  echo "  runs (ms): ${all[*]:-}"
  start_med=$(printf '%s\n' "${all[@]:-}" | sort -n | awk 'NF { v[n++] = $1 } END { if (n) print (n % 2 ? v[int(n/2)] : (v[n/2-1] + v[n/2]) / 2) }')
  how="median of ${#all[@]}, curl poll"
fi
if [[ -n "$start_med" ]]; then
  row "start-up to first 200, empty store ($how)" "$start_med ms" "" "<= 30 ms" "$(verdict "$start_med" 30.001)"
else
  row "start-up to first 200" "could not run" "" "<= 30 ms" "-"
fi
# Where start-up time goes: a bare exec, dynamic linking, the tables, and exit, without serving.
if command -v hyperfine >/dev/null; then
  # The median of a hyperfine JSON export, in milliseconds.
  hf_median_ms() { awk -F: '/"median"/{gsub(/[ ,]/, "", $2); printf "%.2f", $2 * 1000; exit}' "$1"; }
  hyperfine -N -w 3 -r 20 --export-json "$work/version.json" "$tess --version" >/dev/null 2>&1 &&
    ver_ms=$(hf_median_ms "$work/version.json")
  row "  of which: tessarine --version (hyperfine median)" "${ver_ms:-could not run} ms" "" "" ""
  # The floor under both: an empty program that needs the same shared libraries, so its start is the
  # exec and the loading of those libraries alone.
  mapfile -t needed < <(readelf -d "$tess" 2>/dev/null | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p')
  echo 'int main(void) { return 0; }' >"$work/empty.c"
  if ((${#needed[@]})) && cc -o "$work/empty" "$work/empty.c" -Wl,--no-as-needed "${needed[@]/#/-l:}" 2>/dev/null &&
    hyperfine -N -w 3 -r 20 --export-json "$work/empty.json" "$work/empty" >/dev/null 2>&1; then
    floor_ms=$(hf_median_ms "$work/empty.json")
    row "  floor: an empty program needing the same ${#needed[@]} libraries (hyperfine median)" "${floor_ms} ms" "" "" ""
  fi
  # The first state asks the model server through libcurl, which the program loads at the first request:
  # the floor of the first 200 is that empty program loading libcurl the same way.
  cat >"$work/curlfloor.c" <<'EOF'
#include <dlfcn.h>
int main(void) {
  void* h = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  int (*init)(long) = h ? (int (*)(long))dlsym(h, "curl_global_init") : 0;
  return init ? init(3) : 1;
}
EOF
  if ((${#needed[@]})) && cc -o "$work/curlfloor" "$work/curlfloor.c" -Wl,--no-as-needed "${needed[@]/#/-l:}" -ldl 2>/dev/null &&
    hyperfine -N -w 3 -r 20 --export-json "$work/curlfloor.json" "$work/curlfloor" >/dev/null 2>&1; then
    cfloor_ms=$(hf_median_ms "$work/curlfloor.json")
    row "  floor of the first 200: that empty program, then dlopen libcurl and curl_global_init (hyperfine median)" \
      "${cfloor_ms} ms" "" "" ""
  fi
else
  echo "hyperfine is missing (scripts/deps.sh --bench installs it): skipping the --version row"
fi
if [[ -n "$rss_kb" ]]; then
  rss_mb=$(awk -v k="$rss_kb" 'BEGIN { printf "%.1f", k / 1024 }')
  row "idle VmRSS 2 s after start (${threads:-?} threads)" "$rss_mb MB" "" "< 20 MB" "$(verdict "$rss_mb" 20)"
else
  row "idle VmRSS 2 s after start" "could not run" "" "< 20 MB" "-"
fi

# 3: requests per second and p99 under wrk, beside nginx serving the same bytes.
to_ms() { # wrk's "850.00us" / "1.20ms" / "1.01s" -> milliseconds
  awk -v x="$1" 'BEGIN { v = x + 0; if (x ~ /us$/) v /= 1000; else if (x ~ /ms$/) v += 0; else if (x ~ /m$/) v *= 60000; else if (x ~ /s$/) v *= 1000; printf (v < 10 ? "%.3f" : "%.1f"), v }'
}
w_rps="" w_p99="" w_note=""
run_wrk() { # url [headers...]
  local url=$1; shift
  local hdr=() h out non2xx sock
  for h in "$@"; do hdr+=(-H "$h"); done
  out=$(timeout 60 wrk "${WRK_ARGS[@]}" "${hdr[@]}" "$url" 2>&1)
  w_rps=$(awk '/^Requests\/sec:/{printf "%.0f", $2}' <<<"$out")
  w_n=$(awk '/requests in/{print $1; exit}' <<<"$out")
  w_p99=$(awk '$1=="99%"{print $2}' <<<"$out")
  [[ -n "$w_p99" ]] && w_p99=$(to_ms "$w_p99")
  non2xx=$(awk '/Non-2xx or 3xx responses:/{print $NF}' <<<"$out")
  sock=$(sed -n 's/^ *Socket errors: *//p' <<<"$out")
  w_note=""
  [[ -n "$non2xx" ]] && w_note+=" non-2xx=$non2xx"
  [[ -n "$sock" ]] && w_note+=" socket errors: $sock"
  if [[ -z "$w_rps" ]]; then
    echo "  wrk gave no figures for $url:" >&2
    sed 's/^/    /' <<<"$out" >&2
    return 1
  fi
  echo "  $url: $w_rps req/s, p99 $w_p99 ms$w_note"
}
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null; }
# Processor ticks of every process given, summed.
ticks_all() { local t=0 p; for p in "$@"; do t=$((t + $(cpu_ticks "$p" || echo 0))); done; echo "$t"; }
# Microseconds of processor time per request: ticks before, ticks after, requests.
us_per_request() { awk -v a="$1" -v b="$2" -v n="$3" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.0f", (b - a) / hz * 1e6 / n }'; }
fmt_p99() { [[ -n "$1" ]] && echo "$1 ms" || echo "-"; }

if ! command -v wrk >/dev/null; then
  echo "wrk is missing (scripts/deps.sh --bench installs it): skipping the throughput rows"
  row "GET /api/state, /app.js under wrk" "wrk missing" "" "p99 < 1 ms" "skipped"
elif ! start_tess "$work/t"; then
  echo "bench: the program did not start for the wrk rows" >&2
  status=1
  row "GET /api/state, /app.js under wrk" "could not start" "" "p99 < 1 ms" "-"
else
  H=("Host: 127.0.0.1:$t_port" "Cookie: tessarine=$t_secret")
  base="http://127.0.0.1:$t_port"
  mkdir -p "$work/www"
  cp "$build/generated/ui/app.js" "$work/www/app.js"
  # nginx serves a static copy of one state answer too, as a floor for what any server could do.
  curl -s -H "${H[0]}" -H "${H[1]}" "$base/api/state" -o "$work/www/state.json"
  curl -s -H "${H[0]}" -H "${H[1]}" "$base/app.js" -o "$work/served.js"
  if ! cmp -s "$work/served.js" "$work/www/app.js"; then
    # A program linked before the last embedding step: compare like with like, and say so.
    echo "note: the program serves $(wc -c <"$work/served.js") bytes of app.js, the build's joined one has" \
      "$(wc -c <"$work/www/app.js") (stale build?); nginx serves the program's bytes"
    cp "$work/served.js" "$work/www/app.js"
  fi
  echo "wrk ${WRK_ARGS[*]} (app.js: $(wc -c <"$work/www/app.js") bytes) ..."

  # Processor time of the whole process over the run, divided by the requests served, and its thread
  # count in the middle of the run.
  cpu0=$(cpu_ticks "$t_pid")
  (sleep "$(awk -v d="${TESS_BENCH_DURATION:-5s}" 'BEGIN { print (d + 0) / 2 }')"; awk '/^Threads:/{print $2}' "/proc/$t_pid/status" >"$work/threads") &
  sampler=$!
  run_wrk "$base/api/state" "${H[@]}" && { s_rps=$w_rps s_p99=$w_p99 s_n=$w_n; } || { s_rps="" s_p99="" s_n=""; status=1; }
  wait "$sampler"
  cpu1=$(cpu_ticks "$t_pid")
  s_us=""
  [[ -n "$s_n" && "$s_n" -gt 0 ]] && s_us=$(us_per_request "$cpu0" "$cpu1" "$s_n")
  s_threads=$(cat "$work/threads" 2>/dev/null)
  # System calls of 200 requests on one kept connection, counted by strace over every thread.
  s_sys="" s_mkdir=""
  if command -v strace >/dev/null; then
    strace -f -c -U name,calls -o "$work/strace.txt" -p "$t_pid" 2>/dev/null &
    tracer=$!
    sleep 0.5
    urls=()
    for _ in $(seq 200); do urls+=("$base/api/state"); done
    curl -s -H "${H[0]}" -H "${H[1]}" "${urls[@]}" >/dev/null
    kill -INT "$tracer" 2>/dev/null
    wait "$tracer" 2>/dev/null
    s_sys=$(awk '$1 == "total" { printf "%.1f", $2 / 200 }' "$work/strace.txt")
    s_mkdir=$(awk '$1 == "mkdir" { printf "%.1f", $2 / 200 }' "$work/strace.txt")
    s_mkdir=${s_mkdir:-0}
  else
    echo "strace is missing (scripts/deps.sh --bench installs it): skipping the system-call row"
  fi
  run_wrk "$base/app.js" "${H[@]}" && { a_rps=$w_rps a_p99=$w_p99; } || { a_rps="" a_p99=""; status=1; }
  tess_rss=$(awk '/^VmRSS:/{printf "%.1f MB", $2 / 1024}' "/proc/$t_pid/status" 2>/dev/null)
  stop_tess "$work/t"

  n_srps="" n_sp99="" n_arps="" n_ap99="" n_us="" workers=""
  if ! command -v nginx >/dev/null; then
    echo "nginx is missing (scripts/deps.sh --bench installs nginx-light): skipping its column"
    ncol="nginx missing"
  else
    ng="$work/nginx"
    mkdir -p "$ng/tmp"
    # Workers may drop to an unprivileged user: let them read the files.
    chmod 755 "$work" "$work/www" && chmod 644 "$work/www/"*
    port=18080
    if [[ -z "${TESS_BENCH_NS:-}" ]]; then
      while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
    fi
    cat >"$ng/nginx.conf" <<EOF
worker_processes auto;
pid $ng/nginx.pid;
error_log $ng/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $ng/tmp/body;
  proxy_temp_path $ng/tmp/proxy;
  fastcgi_temp_path $ng/tmp/fastcgi;
  uwsgi_temp_path $ng/tmp/uwsgi;
  scgi_temp_path $ng/tmp/scgi;
  types { text/javascript js; application/json json; }
  server {
    listen 127.0.0.1:$port;
    root $work/www;
  }
}
EOF
    if nginx -p "$ng" -e "$ng/error.log" -c "$ng/nginx.conf" 2>"$ng/start.err"; then
      for _ in $(seq 100); do [[ -s "$ng/nginx.pid" ]] && break; sleep 0.02; done
      ngx_pid=$(cat "$ng/nginx.pid" 2>/dev/null)
      ngx_workers=($(pgrep -P "$ngx_pid" 2>/dev/null))
      workers=${#ngx_workers[@]}
      # Its processor time per request too, over the master and every worker, as ours is counted.
      ngx_all=("$ngx_pid" "${ngx_workers[@]}")
      n0=$(ticks_all "${ngx_all[@]}")
      run_wrk "http://127.0.0.1:$port/state.json" && { n_srps=$w_rps n_sp99=$w_p99; }
      n1=$(ticks_all "${ngx_all[@]}")
      [[ -n "$n_srps" && "$w_n" -gt 0 ]] &&
        n_us=$(us_per_request "$n0" "$n1" "$w_n")
      run_wrk "http://127.0.0.1:$port/app.js" && { n_arps=$w_rps n_ap99=$w_p99; }
      kill -QUIT "$ngx_pid" 2>/dev/null
      for _ in $(seq 50); do kill -0 "$ngx_pid" 2>/dev/null || break; sleep 0.1; done
      ngx_pid=""
      ncol=""
    else
      echo "nginx did not start:" >&2
      sed 's/^/    /' "$ng/start.err" "$ng/error.log" >&2 2>/dev/null
      ncol="nginx failed"
    fi
  fi
  na() { [[ -n "$1" ]] && echo "$2" || echo "${ncol:--}"; }
  half=""
  [[ -n "$s_rps" && -n "$n_srps" ]] && half=$(awk -v a="$s_rps" -v b="$n_srps" 'BEGIN { printf "%.2fx nginx: %s", a / b, (a >= 0.5 * b ? "met" : "missed") }')
  row "GET /api/state req/s" "${s_rps:--}" "$(na "$n_srps" "$n_srps (static copy of one answer)")" ">= 0.5x nginx" "${half:--}"
  row "  processor time per /api/state (whole process)" "${s_us:--} us" "$(na "$n_us" "$n_us us (static copy, master and workers)")" "<= 50 us" \
    "$([[ -n "$s_us" ]] && verdict "$s_us" 50.001 || echo -)"
  row "  threads during the run (50 connections, $(nproc) CPUs)" "${s_threads:--}" "" "<= $(($(nproc) + 4))" \
    "$([[ -n "$s_threads" ]] && verdict "$s_threads" "$(($(nproc) + 5))" || echo -)"
  row "  system calls per /api/state, of them mkdir (strace -f -c, 200 on one connection)" "${s_sys:--}, mkdir ${s_mkdir:--}" "" "no mkdir" \
    "$([[ -n "$s_mkdir" ]] && { [[ "$s_mkdir" == 0 || "$s_mkdir" == 0.0 ]] && echo met || echo missed; } || echo -)"
  row "GET /api/state p99" "$(fmt_p99 "$s_p99")" "$(na "$n_sp99" "$(fmt_p99 "$n_sp99") (static copy)")" "< 1 ms" \
    "$([[ -n "$s_p99" ]] && verdict "$s_p99" 1 || echo -)"
  row "GET /app.js req/s" "${a_rps:--}" "$(na "$n_arps" "$n_arps")" "" ""
  row "GET /app.js p99" "$(fmt_p99 "$a_p99")" "$(na "$n_ap99" "$(fmt_p99 "$n_ap99")")" "< 1 ms" \
    "$([[ -n "$a_p99" ]] && verdict "$a_p99" 1 || echo -)"
  [[ -n "$tess_rss" ]] && row "VmRSS after the wrk runs" "$tess_rss" "" "" ""
fi

echo
{
  echo "measure|tessarine|nginx-light${workers:+ ($workers workers)}, static files over loopback|target|result"
  printf '%s\n' "${rows[@]}"
} | awk -F'|' '{ for (i = 1; i <= NF; i++) { c[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) } n = NR }
  END { for (r = 1; r <= n; r++) { line = ""; for (i = 1; i <= 5; i++) line = line sprintf("%-" w[i] + 3 "s", c[r, i]); sub(/ +$/, "", line); print line } }'
bash "$here/docs.sh" "$build"
if [[ -x "$build/bench/web_bench" ]]; then
  echo
  echo "web reading (web_bench):"
  "$build/bench/web_bench" || echo "web_bench could not run"
fi
if [[ -x "$build/bench/update_bench" ]]; then
  echo
  echo "installer check (update_bench):"
  "$build/bench/update_bench" "$work/update.bin" || echo "update_bench could not run"
fi
if [[ -x "$build/bench/drive_bench" ]]; then
  echo
  echo "Drive listing (drive_bench):"
  "$build/bench/drive_bench" || echo "drive_bench could not run"
fi
if [[ -x "$build/bench/clinic_bench" ]]; then
  echo
  echo "clinic tool calls (clinic_bench):"
  "$build/bench/clinic_bench" || echo "clinic_bench could not run"
fi
if [[ -x "$build/bench/timed_bench" ]]; then
  echo
  echo "background tick (timed_bench):"
  "$build/bench/timed_bench" || echo "timed_bench could not run"
fi
if [[ -x "$build/bench/hooks_bench" ]]; then
  echo
  echo "webhooks tick (hooks_bench):"
  "$build/bench/hooks_bench" || echo "hooks_bench could not run"
fi
if [[ -x "$build/bench/meetings_bench" ]]; then
  echo
  echo "meetings.json save after a piece (meetings_bench):"
  "$build/bench/meetings_bench" || echo "meetings_bench could not run"
fi
echo
echo "mail reading (bench/mail.sh):"
bash "$here/mail.sh" "$build" || { echo "mail bench could not run"; status=1; }
echo
echo "mail store and IMAP (bench/mailstore.sh):"
bash "$here/mailstore.sh" "$build" || { echo "mail store bench could not run"; status=1; }
echo
echo "calendars (bench/calendar.sh):"
bash "$here/calendar.sh" "$build" || { echo "calendar bench could not run"; status=1; }
if [[ -x "$build/bench/browser_bench" && -x /usr/bin/chromium ]]; then
  echo
  echo "driven browser, a 3 MB page (browser_bench, Debian's Chromium headless, as the browser tests drive it):"
  # Bare, Chromium wants a display and, as root, no sandbox: the tests' wrapper gives it both flags.
  "$build/bench/browser_bench" "$root/tests/web/headless_chromium.sh" || { echo "browser_bench could not run"; status=1; }
fi
bash "$here/chat.sh" "$build" || status=1
TESS_UI_HEAP_SECONDS="${TESS_UI_HEAP_SECONDS:-60}" bash "$here/ui.sh" "$build" || status=1
exit "$status"
