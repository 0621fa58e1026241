#!/usr/bin/env bash
# The README's demo end to end on a built tree: it starts, serves both sample projects, refuses to
# start twice, deploys a pushed commit, and its stop command leaves none of its processes behind.
# Runs under the Caddy ports lock (see tests/e2e/CMakeLists.txt); CAIRNFIELD_BUILD_DIR names the tree.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
: "${CAIRNFIELD_BUILD_DIR:?the build tree}"
export CAIRNFIELD_DEMO_DIR
CAIRNFIELD_DEMO_DIR=$(mktemp -d "$CAIRNFIELD_BUILD_DIR/demo-test.XXXXXX")
export CAIRNFIELD_DEMO_SERVICE_PORT=0 CAIRNFIELD_DEMO_SKIP_BUILD=1
demo=$CAIRNFIELD_DEMO_DIR
cleanup() {
  bash "$repo/scripts/demo" stop >/dev/null 2>&1 || true
  rm -rf "$demo"
}
trap cleanup EXIT

check() {
  if ! eval "$2"; then
    echo "FAILED: $1" >&2
    for log in "$demo"/logs/*.log; do echo "--- $log" >&2; tail -n 30 "$log" >&2; done
    exit 1
  fi
}

output=$(bash "$repo/scripts/demo" </dev/null 2>&1) || { echo "$output" >&2; exit 1; }
echo "$output"
check "the demo reports both projects live" '[[ $output == *"both projects are live"* ]]'
check "the summary says how to stop" '[[ $output == *"bash scripts/demo stop"* ]]'
site=$(curl -fsS -H 'Host: www-example-com.localhost' http://127.0.0.1:8080/any/path)
check "the site answers every path with its page" '[[ $site == *"cairnfield demo site"* ]]'
api=$(curl -fsS -H 'Host: api-example-com.localhost' http://127.0.0.1:8080/hello)
check "the server answers" '[[ $api == *"\"service\":\"demo-api\""* && $api == *"\"path\":\"/hello\""* ]]'
status=$(curl -fsS "$(grep -o 'http://127.0.0.1:[0-9]*' "$demo/logs/service.log" | head -1)/")
check "the service's status page lists the machine" '[[ $status == *"class=\"online\""* ]]'

set +e
again=$(bash "$repo/scripts/demo" </dev/null 2>&1)
again_status=$?
set -e
check "a second start while running refuses" '[ $again_status -ne 0 ] && [[ $again == *"already running"* ]]'

# A pushed commit goes live, as the summary suggests.
work=$demo/work
git clone -q "$demo/repos/site.git" "$work"
sed -i 's/cairnfield demo site/cairnfield demo site, second edition/' "$work/src/index.html"
git -C "$work" -c user.name=t -c user.email=t@localhost commit -qam "Second edition"
git -C "$work" push -q origin main
for ((i = 0; i < 120; i++)); do
  curl -fsS -H 'Host: www-example-com.localhost' http://127.0.0.1:8080/ 2>/dev/null | grep -q "second edition" && break
  sleep 0.5
done
check "the pushed commit is served" 'curl -fsS -H "Host: www-example-com.localhost" http://127.0.0.1:8080/ | grep -q "second edition"'

# The service, the daemon and Caddy as "pid N"; the application in the table's pid column, read here
# from the same report as JSON.
status=$(bash "$repo/scripts/demo" status)
echo "$status"
applications=$(env HOME="$demo/home" "$demo/cairnfield" status --json |
  node -e 'for (const p of JSON.parse(require("fs").readFileSync(0, "utf8")).projects) if (p.pid) console.log(p.pid)')
pids="$(grep -o 'pid [0-9]*' <<<"$status" | cut -d' ' -f2) $applications"
check "status names the service, the daemon, the application and Caddy" '[ $(echo $pids | wc -w) -eq 4 ]'
check "status shows both projects live" '[ $(grep -c live <<<"$status") -ge 2 ]'
bash "$repo/scripts/demo" stop
for pid in $pids; do
  check "process $pid is stopped" '! kill -0 "$pid" 2>/dev/null'
done
check "nothing answers on 8080 any more" '! curl -fsS --max-time 2 http://127.0.0.1:8080/ >/dev/null 2>&1'
echo "demo test passed"
