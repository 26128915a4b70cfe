#!/usr/bin/env bash
# scripts/run on a fresh clone, then scripts/test, build the programs once: the build scripts/run
# configures gives every program the very commands (flags included, warnings as errors) that
# scripts/test's configuration then asks for, so the build tool finds nothing of them to redo.
# Nothing is compiled here: `cmake --build` is stood in for, and the two configurations'
# program commands are compared. The README's counts of those build steps are checked against
# the same two configurations.
#   one_build.sh SOURCE_DIR
set -euo pipefail
root=${1:?usage: one_build.sh SOURCE_DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
real_cmake=$(command -v cmake)
mkdir "$work/shim"
cat >"$work/shim/cmake" <<SHIM
#!/bin/sh
[ "\$1" = --build ] && exit 0
exec "$real_cmake" "\$@"
SHIM
chmod +x "$work/shim/cmake"
export PATH="$work/shim:$PATH" VIMO_BUILD_DIR="$work/build"
unset VIMO_WERROR VIMO_BENCH VIMO_SANITIZE VIMO_BUILD_TYPE

program_commands() { ninja -C "$VIMO_BUILD_DIR" -t commands vimo_programs; }
# The README's figure that $1 (an extended regular expression with one number in it) gives,
# its lines joined.
readme_figure() { tr '\n' ' ' <"$root/README.md" | tr -s ' ' | grep -oE "$1" | grep -oE '[0-9]+' | head -1; }

# What scripts/run does in a tree without a build directory, then what scripts/test does.
"$root/scripts/build" --programs
program_commands >"$work/run.txt"
VIMO_BENCH=ON "$root/scripts/build"
program_commands >"$work/test.txt"
all_steps=$(ninja -C "$VIMO_BUILD_DIR" -t commands | wc -l)

status=0
run_steps=$(wc -l <"$work/run.txt")
check_figure() {
  local said
  said=$(readme_figure "$2")
  if [[ $said != "$3" ]]; then
    echo "FAIL: the README says ${said:-nothing} for $1; the build has $3" >&2
    status=1
  fi
}
check_figure "scripts/run's program steps" 'for its [0-9]+ program steps' "$run_steps"
check_figure "the steps scripts/test adds" 'the other [0-9]+ of the' "$((all_steps - run_steps))"
check_figure "all steps" 'of the [0-9]+ steps' "$all_steps"
if ! grep -q -- ' -Werror ' "$work/run.txt"; then
  echo "FAIL: scripts/run's build does not make warnings errors" >&2
  status=1
fi
if ! cmp -s "$work/run.txt" "$work/test.txt"; then
  diff -u "$work/run.txt" "$work/test.txt" | head -40 >&2 || true
  echo "FAIL: scripts/test would build the programs again: their commands differ (above)" >&2
  status=1
fi
(( status == 0 )) && echo "the programs' $(wc -l <"$work/run.txt") build commands are the same for both"
exit $status
