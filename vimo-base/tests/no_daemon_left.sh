#!/bin/sh
# Run after every test suite: fails, naming each, when a vimod of this build still runs with
# this suite's mark (VIMO_TEST_SUITE=<bin dir>, which the tests and the test support set) in
# its environment. A daemon without the mark is not the suite's (a developer's own, another
# checkout's) and never counts. It ends none: under `ctest --repeat` it may run beside tests
# that are still running.
vimod="$1"
mark="VIMO_TEST_SUITE=$2"
left=0
for dir in /proc/[0-9]*; do
  exe=$(readlink "$dir/exe" 2>/dev/null) || continue
  case "$exe" in "$vimod" | "$vimod (deleted)") ;; *) continue ;; esac
  if tr '\0' '\n' < "$dir/environ" 2>/dev/null | grep -qxF "$mark"; then
    pid=${dir#/proc/}
    echo "left running: pid $pid: $(tr '\0' ' ' < "$dir/cmdline" 2>/dev/null)" \
      "$(tr '\0' '\n' < "$dir/environ" 2>/dev/null | grep '^VIMO_RUNTIME_ROOT=')"
    left=1
  fi
done
exit $left
