#!/usr/bin/env bash
# Checks the systemd user unit: `systemd-analyze --user verify` must accept it without a word (it reports
# unknown keys and unparsable values as warnings, with status 0), and it must keep KillMode=process.
# Runs offline, without a user manager and without a user session, as root or as any user.
set -euo pipefail
unit=${1:?usage: verify_service_unit.sh <unit file>}

if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd-analyze is missing: install Debian's systemd package (scripts/bootstrap does)" >&2
  exit 1
fi

# The last KillMode= setting is the one that counts.
kill_mode=$(sed -n 's/^[[:space:]]*KillMode[[:space:]]*=[[:space:]]*\([^[:space:]]*\)[[:space:]]*$/\1/p' "$unit" | tail -n 1)
if [ "$kill_mode" != process ]; then
  echo "$unit: KillMode=process is missing: with any other mode, stopping or restarting the daemon would" \
       "kill the applications and Caddy that it started, which the next daemon is meant to reclaim" >&2
  exit 1
fi

# Restarts must never stop: without StartLimitIntervalSec=0, systemd's default start limit (five starts
# in ten seconds) or any other would leave the machine without a daemon after a few quick ends.
start_limit=$(sed -n 's/^[[:space:]]*StartLimitIntervalSec[[:space:]]*=[[:space:]]*\([^[:space:]]*\)[[:space:]]*$/\1/p' "$unit" | tail -n 1)
if [ "$start_limit" != 0 ]; then
  echo "$unit: StartLimitIntervalSec=0 is missing: with a start limit, systemd gives up restarting the" \
       "daemon after a few quick ends and leaves the machine without one" >&2
  exit 1
fi

# A home of its own, where ExecStart's %h/.local/bin/cairnfield exists (verify checks that it is
# executable), and a runtime directory, which a user manager needs and a machine without a session lacks.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home/.local/bin" "$scratch/runtime"
chmod 0700 "$scratch/runtime"
printf '#!/bin/sh\nexit 0\n' >"$scratch/home/.local/bin/cairnfield"
chmod 0755 "$scratch/home/.local/bin/cairnfield"

status=0
output=$(env -i PATH="$PATH" HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime" \
           systemd-analyze --user verify "$unit" 2>&1) || status=$?
if [ "$status" -ne 0 ] || [ -n "$output" ]; then
  echo "systemd-analyze --user verify $unit (status $status):" >&2
  echo "$output" >&2
  exit 1
fi
