#!/usr/bin/env bash
# Runs systemd-analyze verify on the units that install_test.sh installed
# into the staging root ROOT, copied beside it with the daemon's path moved
# into ROOT (install_test.sh checks the path itself), and with the installed
# manual pages on MANPATH, so that ExecStart= and Documentation= must name
# what was installed; and on the example service's unit beside them, whose
# program is the administrator's to install (docs/services.md), so that it
# runs a program that exists here. Exits 77, a skip, where systemd is not
# installed.
#
# Usage: systemd_units_test.sh ROOT
set -uo pipefail

root=$1
if ! command -v systemd-analyze >/dev/null; then
    echo "systemd-analyze is not installed; the units are not verified"
    exit 77
fi
mapfile -t units < <(find "$root" -name 'pelquin-registryd.s*' -path '*/systemd/*' | sort)
if [[ ${#units[@]} -ne 2 ]]; then
    echo "systemd units: expected the socket and the service, found: ${units[*]}" >&2
    exit 1
fi
copies=$root.units
rm -rf "$copies"
mkdir -p "$copies"
for unit in "${units[@]}"; do
    sed "s#^ExecStart=#ExecStart=$root#" "$unit" >"$copies/${unit##*/}"
done
example=$(find "$root" -path '*/examples/echo-service/echo-example.service')
if [[ -z $example ]]; then
    echo "systemd units: the example's unit was not installed" >&2
    exit 1
fi
sed "s#^ExecStart=.*#ExecStart=$(command -v true)#" "$example" >"$copies/echo-example.service"
manpath=$(find "$root" -name pelquin-registryd.8 -printf '%h\n')
output=$(MANPATH="${manpath%/*}" systemd-analyze verify "$copies"/* 2>&1)
status=$?
if [[ $status -ne 0 || -n $output ]]; then
    echo "systemd-analyze verify: status $status" >&2
    echo "$output" >&2
    exit 1
fi
echo "systemd units: 1 passed, 0 failed"
