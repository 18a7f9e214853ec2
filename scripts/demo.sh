#!/usr/bin/env bash
# The demonstration: one update run of the beta channel against the sandbox, from a fresh machine.
# Installs what is missing, builds the dev preset, starts the sandbox on loopback, seeds the
# registry store as an installed beta browser, runs velmo_update, shows what happened and stops
# the sandbox. Exits 0 when the browser was updated.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev -j2 --target velmo_update velmo-reg velmo-sandbox

bin=$PWD/build/dev/bin
token=$(sed -n 's/^VELMO_LAUNCH_TOKEN:STRING=//p' build/dev/CMakeCache.txt)
work=$(mktemp -d /tmp/velmo-demo.XXXXXX)
sandbox=$work/sandbox
beta='{7A41C0D2-15E8-4B3F-9C26-5E0F83A6D4B7}'
base='HKLM\Software\Tavrix\VelmoUpdate'
user_hive='S-1-5-21-1004336348-1177238915-682003330-1001'

section() { printf '\n=== %s\n' "$1"; }

sandbox_pid=
stop_sandbox() {
  if [ -n "$sandbox_pid" ]; then
    "$bin/velmo-sandbox" stop "$sandbox" >/dev/null 2>&1 || kill "$sandbox_pid" 2>/dev/null || true
    wait "$sandbox_pid" 2>/dev/null || true
    sandbox_pid=
  fi
}
trap stop_sandbox EXIT

section "Starting the sandbox in $sandbox"
mkdir -p "$sandbox"
# The offer: version 2.0.0.0 with a full and a diff installer; the stand-in installer exits 0.
cat >"$sandbox/scenario.json" <<'JSON'
{
  "check": {
    "http_status": 200,
    "offer": {
      "version": "2.0.0.0",
      "url": "{files}/installers/accepted.exe",
      "diff_url": "{files}/installers/corporation.exe",
      "elapsed_days": 20000
    }
  },
  "installer": { "exit_codes": [0], "hold": false }
}
JSON
"$bin/velmo-sandbox" serve "$sandbox" >"$work/sandbox.out" 2>&1 &
sandbox_pid=$!
for _ in $(seq 1 600); do
  [ -f "$sandbox/sandbox.env" ] && break
  kill -0 "$sandbox_pid" 2>/dev/null || { cat "$work/sandbox.out"; exit 1; }
  sleep 0.1
done
[ -f "$sandbox/sandbox.env" ] || { echo "The sandbox did not start"; cat "$work/sandbox.out"; exit 1; }
cat "$work/sandbox.out"
# shellcheck disable=SC1091
source "$sandbox/sandbox.env"
reg() { "$bin/velmo-reg" "$@"; }

section "Seeding the registry store as an installed beta browser (velmo-reg)"
reg add "$base\\Clients\\$beta" /v pv /t REG_SZ /d 1.0.0.0 /f
reg add "$base\\ClientStateMedium\\$beta" /v arch /t REG_SZ /d x86 /f
reg add "$base\\ClientStateMedium\\$beta" /v clientid /t REG_SZ \
  /d '{6E1D2C3B-4A59-4F68-8D7E-0A1B2C3D4E5F}' /f
reg add "HKU\\$user_hive\\Software\\Tavrix\\VelmoUpdate\\ClientState\\$beta" /v dr /t REG_SZ /d 1 /f

section "Running velmo_update on the beta channel"
echo "velmo_update <launch token> --zurevi-beta"
"$bin/velmo_update" "$token" --zurevi-beta
echo "velmo_update has ended."

section "The check request the update service received, and its answer"
jq -r '"\(.method) https://localhost\(.path) \(.version)   (\(.channel) channel)",
       (.headers[] | "  " + .), "  body: " + .body,
       "answer (HTTP \(.answer_status)): " + .answer' "$sandbox/log/check-requests.jsonl"

section "Every event that reached the log-collection service (beta sends install results only)"
if [ -s "$sandbox/log/events.log" ]; then cat "$sandbox/log/events.log"; else echo "(none)"; fi

section "The installer's command line"
if [ -s "$sandbox/log/installer-runs.jsonl" ]; then
  jq -r '"run \(.run + 1): \(.installer) \(.arguments | join(" "))   (\(.installer_file), exit code \(.exit_code))",
         "  working directory: \(.cwd)"' "$sandbox/log/installer-runs.jsonl"
else
  echo "(the installer was not started)"
fi

section "What the browser reads back (velmo-reg query)"
reg query "$base\\Clients\\$beta"
echo
reg query "$base\\ClientState\\$beta"
echo
reg query "HKU\\$user_hive\\Software\\Tavrix\\VelmoUpdate\\ClientState\\$beta"

status=$(reg query "$base\\Clients\\$beta" /v status --json | jq -r '.values[0].data')
stop_sandbox
section "Done"
echo "The sandbox has stopped. Its files (scenario, certificates, signed installers, registry"
echo "store, request and event logs) are in $sandbox"
if [[ $status == *'"status": "updated"'* ]]; then
  echo "Result: the update to 2.0.0.0 was installed (status \"updated\")."
else
  echo "Result: no update was installed (status: $status)."
  exit 1
fi
