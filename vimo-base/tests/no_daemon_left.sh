#!/bin/sh
# Run after every test suite: fails, naming each, when a vimod of this build still runs with
# this suite's mark (VIMO_TEST_SUITE=<bin dir>, which the tests and the test support set) in
# its environment. A daemon without the mark is not the suite's (a developer's own, another
# checkout's) and never counts. It ends none: under `ctest --repeat` it may run beside tests
# that are still running. One find over /proc picks the daemons, so the check costs the same
# whatever else the machine runs.
vimod="$1"
mark="VIMO_TEST_SUITE=$2"
left=0
for link in $(find /proc -mindepth 2 -maxdepth 2 -name exe \( -lname "$vimod" -o -lname "$vimod (deleted)" \) 2>/dev/null); do
  dir=${link%/exe}
  if tr '\0' '\n' < "$dir/environ" 2>/dev/null | grep -qxF "$mark"; then
    pid=${dir#/proc/}
    echo "left running: pid $pid: $(tr '\0' ' ' < "$dir/cmdline" 2>/dev/null)" \
      "$(tr '\0' '\n' < "$dir/environ" 2>/dev/null | grep '^VIMO_RUNTIME_ROOT=')"
    left=1
  fi
done
exit $left
