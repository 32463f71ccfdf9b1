#!/usr/bin/env bash
# Document reading and the local file finder, side by side with pdftotext, unzip, python-docx, find and rg.
#   bash bench/docs.sh [BUILD_DIR]      (default build-bench; bench/run.sh calls it last)
# The 250,000-entry tree is made once under /tmp (TESS_BENCH_TREE) and reused. Prints medians beside
# their targets; a missed target never fails the run, only a step that cannot run does.
set -uo pipefail

build=$(cd "${1:-build-bench}" 2>/dev/null && pwd) || { echo "docs bench: no build folder ${1:-build-bench}" >&2; exit 1; }
db="$build/bench/docs_bench"
helper="$build/tessarine-pdftext"
[[ -x "$db" ]] || { echo "docs bench: $db is not built" >&2; exit 1; }

RUNS=${TESS_BENCH_DOCS_RUNS:-5}
SLOW_RUNS=${TESS_BENCH_DOCS_SLOW_RUNS:-3}  # the content phase and rg read tens of thousands of files a run
tree=${TESS_BENCH_TREE:-/tmp/tess-docs-bench-tree}
py=/usr/bin/python3  # Debian's python-docx is seen only by this one
work=$(mktemp -d /tmp/tess-docs-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
status=0

rows=()
row() { rows+=("$1|$2|$3|$4|$5|$6"); }
val() { awk -v k="$1" '$1 == k { print $2; exit }' <<<"$2"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 > 0) printf "%.2fx", a / b; else print "-" }'; }
under() { awk -v v="$1" -v t="$2" 'BEGIN { exit !(v + 0 <= t + 0) }'; }
have() { command -v "$1" >/dev/null; }
num() { sed ':a; s/\B[0-9]\{3\}\>/,&/; ta' <<<"$1"; }
# Says which CPU a text row ran ours and its peers on (docs_bench pins them to one).
pinned() {
  local c
  c=$(val pinned_cpu "$1")
  [[ -n "$c" ]] && echo "  ours and the tools on one CPU (CPU $c): this machine's CPUs differ in speed"
  return 0
}
faster() { awk -v a="$1" -v b="$2" -v k="$3" 'BEGIN { exit !(b + 0 > 0 && a + 0 <= k * b) }'; }  # a <= k times b

echo; echo "Tessarine docs bench: $db ($(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg))"
echo "each figure: the median of $RUNS runs after one untimed run ($SLOW_RUNS for the content phase);" \
  "ours and the tools take turns within each run"

# 1: PDF text of a 300-page text PDF.
if "$db" make-pdf "$work/big.pdf" 300; then
  echo "PDF: 300 pages, $(($(stat -c %s "$work/big.pdf") / 1024)) KiB ..."
  peer=()
  have pdftotext && peer=(-- pdftotext "$work/big.pdf" -)
  if out=$("$db" --pdftext "$helper" "$RUNS" text "$work/big.pdf" 100000000 "${peer[@]}"); then
    ours=$(val ours_ms_median "$out") chars=$(val ours_chars "$out")
    echo "  fileText (ms): $(awk '$1 == "ours_ms_all" { $1 = ""; print }' <<<"$out")"
    pinned "$out"
    if ((${#peer[@]})); then
      p=$(val peer1_ms_median "$out") r=$(ratio "$ours" "$p")
      echo "  pdftotext (ms): $(awk '$1 == "peer1_ms_all" { $1 = ""; print }' <<<"$out")"
      note=""
      [[ $(val peer1_bytes "$out") == "$chars" ]] || note=" ($(val peer1_bytes "$out") bytes)"
      verdict=missed
      faster "$ours" "$p" 1.1 && verdict=met
      row "PDF text, 300 pages ($(num "$chars") chars)" "$ours ms" "pdftotext: $p ms$note" "$r" "<= 1.1x pdftotext" "$verdict"
    else
      row "PDF text, 300 pages ($(num "$chars") chars)" "$ours ms" "pdftotext missing" "-" "<= 1.1x pdftotext" "-"
    fi
  else
    status=1
    row "PDF text, 300 pages" "could not run" "" "" "<= 1.1x pdftotext" "-"
  fi
else
  status=1
  row "PDF text, 300 pages" "no fixture" "" "" "<= 1.1x pdftotext" "-"
fi

# 2: Word text of a large document from our own writer.
if "$db" make-docx "$work/big.docx" 5000; then
  echo "Word: 5,000 paragraphs, $(($(stat -c %s "$work/big.docx") / 1024)) KiB ..."
  peers=() names=()
  if have unzip; then peers+=(-- unzip -p "$work/big.docx" word/document.xml); names+=(unzip); fi
  if "$py" -c 'import docx' 2>/dev/null; then
    peers+=(-- "$py" -c 'import sys, docx
d = docx.Document(sys.argv[1])
sys.stdout.write("\n".join(p.text for p in d.paragraphs))' "$work/big.docx")
    peers+=(-- "$py" -c 'import docx')
    names+=(python-docx python-import)
  fi
  if out=$("$db" "$RUNS" text "$work/big.docx" 100000000 "${peers[@]}"); then
    ours=$(val ours_ms_median "$out") chars=$(val ours_chars "$out")
    pinned "$out"
    first="Word text, 5,000 paragraphs ($(num "$chars") chars)"
    shown=0
    for i in "${!names[@]}"; do
      k="peer$((i + 1))" p=$(val "peer$((i + 1))_ms_median" "$out")
      case ${names[$i]} in
        unzip)
          verdict=missed
          faster "$ours" "$p" 2 && verdict=met
          row "$first" "$ours ms" "unzip -p word/document.xml ($(($(val "${k}_bytes" "$out") / 1024)) KiB): $p ms" \
            "$(ratio "$ours" "$p")" "<= 2x unzip" "$verdict" ;;
        python-docx)
          row "$( ((shown)) && echo "" || echo "$first")" "$( ((shown)) && echo "" || echo "$ours ms")" \
            "python-docx, every paragraph: $p ms" "$(ratio "$ours" "$p")" "" "" ;;
        python-import)
          row "" "" "  of which python3 + import docx: $p ms" "" "" "" ;;
      esac
      shown=1
    done
    ((shown)) || row "$first" "$ours ms" "unzip and python-docx missing" "-" "" ""
  else
    status=1
    row "Word text, 5,000 paragraphs" "could not run" "" "" "<= 2x unzip" "-"
  fi
else
  status=1
  row "Word text, 5,000 paragraphs" "no fixture" "" "" "<= 2x unzip" "-"
fi

# 3 and 4: the finder over 250,000 entries, warm.
if ! [[ -s "$tree/stamp" && -d "$tree/root" ]]; then
  echo "tree: making 250,000 entries under $tree (once; later runs reuse it) ..."
  rm -rf "$tree"
  "$db" make-tree "$tree" >/dev/null || { status=1; echo "docs bench: cannot make the tree" >&2; }
fi
if [[ -s "$tree/stamp" ]]; then
  root="$tree/root"
  hits=$(awk '$1 == "name_hits" { print $2 }' "$tree/stamp")
  echo "finder: $root ($(awk '$1 == "entries" { print $2 }' "$tree/stamp") entries counting the root, $hits with" \
    "\"word\" in the name) ..."
  # A limit of exactly the name hits ends the search after the walk, with no text read.
  if out=$("$db" "$RUNS" find "$root" word "$hits" -- find "$root" -iname '*word*'); then
    name_ms=$(val ours_ms_median "$out") found=$(val ours_found "$out")
    p=$(val peer1_ms_median "$out") r=$(ratio "$name_ms" "$p")
    echo "  findFilesIn (ms): $(awk '$1 == "ours_ms_all" { $1 = ""; print }' <<<"$out")"
    echo "  find (ms): $(awk '$1 == "peer1_ms_all" { $1 = ""; print }' <<<"$out")"
    verdict=missed
    faster "$name_ms" "$p" 1.5 && under "$name_ms" 500 && verdict=met
    row "finder name phase, warm ($found found)" "$name_ms ms" "find -iname: $p ms ($(val peer1_lines "$out") found)" \
      "$r" "<= 1.5x find, < 500 ms" "$verdict"
  else
    status=1 name_ms=""
    row "finder name phase, warm" "could not run" "" "" "<= 1.5x find, < 500 ms" "-"
  fi

  # No name holds "ledger"; about one text file in 60 does, so the phase reads its whole budget of
  # candidates. The same work for the peers: find's walk of the tree, then rg reading the same 300
  # files (their raw bytes: rg neither unpacks Word files nor decodes PDFs). That leaves out what
  # picks those 300: the finder looks up the details (size, time) of every file with a content
  # extension, about 80,000 here, to try the newest first. The third peer does that too: find's walk
  # printing the time of each such file, sorted, the newest 300 read by rg. rg over the whole tree is
  # shown beside, as other work.
  peers=() names=()
  if have rg && cand=$("$db" candidates "$root" 300 "$work/candidates"); then
    same='find "$1" -iname "*ledger*" >/dev/null; xargs -0 rg -l -i -F ledger -- <"$2"; true'
    exts=() first=1
    for e in $(awk '$1 == "content_exts" { $1 = ""; print }' <<<"$cand"); do
      ((first)) || exts+=(-o)
      exts+=(-iname "*.$e")
      first=0
    done
    picked='find "$@" -printf "%T@ %p\0" | sort -z -r -n | head -z -n 300 | cut -z -d" " -f2- | xargs -0 rg -l -i -F ledger --; true'
    peers+=(-- sh -c "$same" sh "$root" "$work/candidates" -- rg -l -i -F ledger "$root"
      -- sh -c "$picked" sh "$root" \( -name ".*" -type d -prune -false \) -o -type f \( "${exts[@]}" \) -size +0 -size -4097k)
    names+=("find + rg -l -i -F on the same 300 files, not the choosing of them" "rg -l -i -F over the whole tree (other work)"
      "find -printf of every candidate's time, the newest 300 to rg (the same work)")
  else
    echo "  rg is missing (scripts/deps.sh --bench installs ripgrep) or the candidates could not be listed: skipping its rows"
  fi
  if out=$("$db" --pdftext "$helper" "$SLOW_RUNS" find "$root" ledger 50 "${peers[@]}"); then
    ours=$(val ours_ms_median "$out")
    first="finder content phase, no name hits ($(val ours_found "$out") found)"
    if ((${#names[@]})); then
      for i in "${!names[@]}"; do
        k="peer$((i + 1))" p=$(val "peer$((i + 1))_ms_median" "$out")
        if ((i == 0)); then
          # Not the same work (the choosing of the 300 is left out): shown, not held to the target.
          row "$first" "$ours ms" "${names[$i]}: $p ms ($(val "${k}_lines" "$out") files)" "$(ratio "$ours" "$p")" "" ""
        elif ((i == 2)); then
          verdict=missed
          faster "$ours" "$p" 1.3 && verdict=met
          row "" "" "${names[$i]}: $p ms ($(val "${k}_lines" "$out") files)" "$(ratio "$ours" "$p")" "<= 1.3x, same work" "$verdict"
        else
          row "" "" "${names[$i]}: $p ms" "$(ratio "$ours" "$p")" "" ""
        fi
      done
    else
      row "$first" "$ours ms" "rg missing" "-" "<= 1.3x, same work" "-"
    fi
    [[ -n "$name_ms" ]] && row "  of which the candidates' details and reading up to 300 of them" \
      "$(awk -v a="$ours" -v b="$name_ms" 'BEGIN { printf "%.1f ms", a - b }')" "" "" "" ""
  else
    status=1
    row "finder content phase" "could not run" "" "" "<= 1.3x, same work" "-"
  fi
fi

echo
{
  echo "measure|tessarine|beside|ratio|target|result"
  printf '%s\n' "${rows[@]}"
} | awk -F'|' '{ for (i = 1; i <= NF; i++) { c[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) } n = NR }
  END { for (r = 1; r <= n; r++) { line = ""; for (i = 1; i <= 6; i++) line = line sprintf("%-" w[i] + 3 "s", c[r, i]); sub(/ +$/, "", line); print line } }'
exit "$status"
