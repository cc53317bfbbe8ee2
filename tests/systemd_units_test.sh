#!/usr/bin/env bash
# Runs systemd-analyze verify on the installed units (left by install_test.sh
# in PREFIX), with the installed manual pages on MANPATH so that the units'
# Documentation= lines are checked too. Exits 77, a skip, where systemd is not
# installed.
#
# Usage: systemd_units_test.sh PREFIX
set -uo pipefail

prefix=$1
if ! command -v systemd-analyze >/dev/null; then
    echo "systemd-analyze is not installed; the units are not verified"
    exit 77
fi
units=("$prefix"/lib/systemd/system/pelquin-registryd.{socket,service})
output=$(MANPATH="$prefix/share/man" systemd-analyze verify "${units[@]}" 2>&1)
status=$?
if [[ $status -ne 0 || -n $output ]]; then
    echo "systemd-analyze verify: status $status" >&2
    echo "$output" >&2
    exit 1
fi
echo "systemd units: 1 passed, 0 failed"
