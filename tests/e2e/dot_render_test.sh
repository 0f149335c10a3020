#!/usr/bin/env bash
# Renders the --dot output of every example graph (and of a graph with
# awkward node names) with Graphviz: the files must be valid DOT.
#   dot_render_test.sh VAREK_CORE BRIDGE EXAMPLES_DIR
set -uo pipefail
core=$1 bridge=$2 examples=$3

if ! command -v dot >/dev/null; then
  echo "FAIL: Graphviz 'dot' is not installed (scripts/setup.sh installs graphviz)" >&2
  exit 1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Quotes, backslashes, DOT's own label escapes and a control character.
cat >"$tmp/names.json" <<'EOF'
{"nodes": [
  {"name": "say \"hi\"", "function": "noop", "args": []},
  {"name": "back\\slash \\N \\l {x} <y>", "factor": 2, "function": "noop",
   "args": [{"type": "$res", "predecessor": {"name": "say \"hi\"", "indexes": "0"}}]},
  {"name": "line\nbreak", "function": "noop",
   "args": [{"type": "$barrier", "predecessor": {"name": "back\\slash \\N \\l {x} <y>", "indexes": "0-1"}}]}
]}
EOF

graphs=("$examples"/*.json "$examples"/network/*.json "$tmp/names.json")
failed=0
for g in "${graphs[@]}"; do
  out="$tmp/$(basename "$g" .json).dot"
  # An unknown resolution strategy ends the program right after the graph is
  # loaded (and the DOT file written): network graphs do not wait for packets.
  "$core" --json "$g" --dylib "$bridge" --dot "$out" --resolution-strategy none >"$tmp/log" 2>&1
  if [[ ! -s $out ]]; then
    echo "FAIL: $g: no DOT file written" >&2
    cat "$tmp/log" >&2
    failed=1
    continue
  fi
  # A syntax problem may only be a warning; font warnings are no concern here.
  if ! dot -Tsvg "$out" -o "$tmp/out.svg" 2>"$tmp/dot.err" || grep -qiE 'error|syntax' "$tmp/dot.err"; then
    echo "FAIL: $g: dot -Tsvg rejected the file" >&2
    cat "$tmp/dot.err" >&2
    failed=1
    continue
  fi
  echo "ok: $g"
done

# The names come out as written (the SVG holds the label text).
if ! grep -qF 'back\slash \N \l {x} &lt;y&gt;' "$tmp/out.svg"; then
  echo "FAIL: node name not rendered literally" >&2
  failed=1
fi
# The run goes on after the file is written.
if ! "$core" --json "$examples/mimo.json" --dylib "$bridge" --dot "$tmp/run.dot" --max-frames 3 >"$tmp/log" 2>&1 ||
   ! grep -q "run summary" "$tmp/log" || [[ ! -s $tmp/run.dot ]]; then
  echo "FAIL: a run with --dot did not complete" >&2
  cat "$tmp/log" >&2
  failed=1
fi

# A file that cannot be written: status 1 and a message naming it.
bad="$tmp/no_such_dir/g.dot"
"$core" --json "$examples/mimo.json" --dylib "$bridge" --dot "$bad" >"$tmp/log" 2>"$tmp/err"
status=$?
if [[ $status -ne 1 ]] || ! grep -qxF "Cannot write DOT file '$bad': No such file or directory" "$tmp/err"; then
  echo "FAIL: unwritable --dot file: status $status" >&2
  cat "$tmp/err" >&2
  failed=1
fi
exit $failed
