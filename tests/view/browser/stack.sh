# SPDX-License-Identifier: MIT
# shellcheck shell=bash disable=SC2154 # build, work and bus_address come from the caller and lib.sh
# The fleet view's whole stack for the browser tests and the view's bench,
# started through scripts/lib.sh's harness (every process tracked and
# stopped by its pid): a mosquitto broker with passwords and an ACL, per
# device a private bus, configuration-eventd and a bridge, producers on
# those buses (tests/monitor/bus_peer.py), `configuration-event view` and
# Debian's chromium with its DevTools port for playwright-core.
#
# Sourced after scripts/lib.sh, at the top of the tree. Expects: build (the
# build directory) and work (make_scratch).

browser_dir=tests/view/browser
topic_prefix=configuration-event

# A failed run ends with the last lines of every log of the stack.
show_logs_on_failure() {
  [ "$1" -ne 0 ] && [ -n "${work:-}" ] || return 0
  find "$work" -path "$work/browser/profile" -prune -o -type f \( -name '*.log' -o -name stderr \) -print | sort | while IFS= read -r log; do
    echo "== ${log#"$work"/}"
    tail -n 20 "$log"
  done >&2
}
at_exit show_logs_on_failure

# --- the network: a namespace of its own whose only interface is lo

# in_private_network SCRIPT ARG...: runs SCRIPT again inside a new network
# namespace (as root, else in a user namespace of our own), with lo up, and
# the host's buses out of reach. Returns in the namespace.
in_private_network() {
  local self=$1
  shift
  if [ "${FLEET_PRIVATE_NETWORK:-}" != 1 ]; then
    local enter=(unshare --net)
    [ "$(id -u)" -eq 0 ] || enter=(unshare --map-root-user --net)
    FLEET_PRIVATE_NETWORK=1 exec "${enter[@]}" -- "$self" "$@"
  fi
  ip link set lo up
  local links
  links=$(ip -o link show | awk -F': ' '{print $2}' | tr '\n' ' ')
  [ "$links" = "lo " ] || fail "the namespace holds more than lo: $links"
  export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent
}

# install_browser_driver: playwright-core and axe-core as the lock file
# pins them, with no browser of its own (Debian's chromium is the one
# driven). Before in_private_network: the namespace reaches no registry.
install_browser_driver() {
  local name want have
  for name in playwright-core axe-core; do
    want=$(sed -n "/\"node_modules\/$name\"/,/}/s/.*\"version\": \"\(.*\)\".*/\1/p" "$browser_dir/package-lock.json")
    have=
    [ -f "$browser_dir/node_modules/$name/package.json" ] &&
      have=$(sed -n 's/^  "version": "\(.*\)".*/\1/p' "$browser_dir/node_modules/$name/package.json")
    [ "$have" = "$want" ] || break
  done
  [ "$have" = "$want" ] && return 0
  (cd "$browser_dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
}

# --- the broker

# Users and what they may read: the bridges write their own device's
# topics; operator reads everything, guest only gw-a; a client without a
# name reads everything (the page connects so before anyone logs in).
fleet_password() {
  echo "password-of-$1"
}

write_broker_files() {
  local dir=$work/broker user
  mkdir -p "$dir"
  : >"$dir/passwords"
  for user in operator guest gw-a gw-b bench; do
    mosquitto_passwd -b "$dir/passwords" "$user" "$(fleet_password "$user")"
  done
  cat >"$dir/acl" <<EOF
topic read $topic_prefix/#

user operator
topic read $topic_prefix/#

user guest
topic read $topic_prefix/gw-a/#
EOF
  for user in gw-a gw-b bench; do
    printf '\nuser %s\ntopic readwrite %s/%s/#\n' "$user" "$topic_prefix" "$user" >>"$dir/acl"
  done
  # Persistent, so that a restarted broker still holds the retained topics.
  cat >"$dir/mosquitto.conf" <<EOF
listener $broker_port 127.0.0.1
allow_anonymous true
password_file $dir/passwords
acl_file $dir/acl
persistence true
persistence_location $dir/
user $(id -un)
log_dest file $dir/mosquitto.log
log_type error
log_type warning
log_type notice
EOF
}

# start_broker: on broker_port (chosen once, so that a restart keeps it);
# sets broker_pid.
start_broker() {
  if [ -z "${broker_port:-}" ]; then
    broker_port=$(free_port)
    write_broker_files
  fi
  local mosquitto
  mosquitto=$(command -v mosquitto || echo /usr/sbin/mosquitto)
  "$mosquitto" -c "$work/broker/mosquitto.conf" 2>>"$work/broker/stderr" &
  broker_pid=$!
  track_pid "$broker_pid"
  wait_for --while "$broker_pid" 60 "the broker to listen on port $broker_port" port_open "$broker_port" ||
    { cat "$work/broker/stderr" "$work/broker/mosquitto.log" >&2; fail "the broker did not start"; }
}

# retained TOPIC TEXT: the broker holds a retained message on
# P/TOPIC that contains TEXT.
retained() {
  mosquitto_sub -p "$broker_port" -u operator -P "$(fleet_password operator)" -t "$topic_prefix/$1" \
    --retained-only -C 1 -W 2 2>/dev/null | grep -qF -- "$2"
}

# --- devices: a bus, the daemon and a bridge each

declare -A device_bus device_daemon device_bridge

# start_device ID: the device's bus, configuration-eventd on it and a
# bridge publishing it as ID, logged in as ID.
start_device() {
  local id=$1 dir=$work/$1
  mkdir -p "$dir/bus"
  start_private_bus "$dir/bus"
  device_bus[$id]=$bus_address
  "$build/event_service/daemon/configuration-eventd" --address "$bus_address" 2>"$dir/daemon.log" &
  device_daemon[$id]=$!
  track_pid "${device_daemon[$id]}"
  (umask 077 && printf '[broker]\nusername=%s\npassword=%s\n' "$id" "$(fleet_password "$id")" >"$dir/bridge.conf")
  "$build/tools/configuration-event" bridge --broker "mqtt://127.0.0.1:$broker_port" --device-id "$id" \
    --address "$bus_address" --config "$dir/bridge.conf" --outbox "$dir/outbox" 2>"$dir/bridge.log" &
  device_bridge[$id]=$!
  track_pid "${device_bridge[$id]}"
  local bridge=${device_bridge[$id]}
  if ! wait_for --while "$bridge" 60 "the bridge of $id to follow its daemon" grep -q "following" "$dir/bridge.log" ||
    ! wait_for --while "$bridge" 60 "the bridge of $id to connect" grep -q "connected to the MQTT broker" "$dir/bridge.log"; then
    cat "$dir/bridge.log" "$dir/daemon.log" >&2
    fail "the bridge of $id did not start"
  fi
}

# kill_bridge ID: SIGKILL, as a crash would: the broker publishes its will.
kill_bridge() {
  local pid=${device_bridge[$1]}
  kill -KILL "$pid"
  reap_pid "$pid" || true
}

# --- producers: tests/monitor/bus_peer.py, one JSON command a line

declare -A producer_in producer_out producer_pid declaration

# start_producer NAME DEVICE: a client of DEVICE's daemon.
start_producer() {
  local name=$1 dir=$work/producer-$1 reply in out
  mkdir -p "$dir"
  mkfifo "$dir/in" "$dir/out"
  # Debian's python, which python3-dbus is for.
  /usr/bin/python3 tests/monitor/bus_peer.py "${device_bus[$2]}" <"$dir/in" >"$dir/out" 2>"$dir/stderr" &
  producer_pid[$name]=$!
  track_pid "${producer_pid[$name]}"
  exec {in}>"$dir/in" {out}<"$dir/out"
  producer_in[$name]=$in
  producer_out[$name]=$out
  read -r -t 60 -u "${producer_out[$name]}" reply || { cat "$dir/stderr" >&2; fail "producer $name did not start"; }
  [[ $reply == ready* ]] || fail "producer $name: $reply"
}

# produce NAME JSON: one command; sets reply.
produce() {
  echo "$2" >&"${producer_in[$1]}"
  read -r -t 60 -u "${producer_out[$1]}" reply || fail "producer $1 did not answer $2"
  [[ $reply != error* ]] || fail "producer $1: $2: $reply"
}

# declare_source NAME SERVICE/OBJECT/INTERFACE
declare_source() {
  local service object interface
  IFS=/ read -r service object interface <<<"$2"
  produce "$1" "{\"declare\": [\"$service\", \"$object\", \"$interface\"]}"
  declaration[$1:$2]=$(awk '{print $2}' <<<"$reply")
}

undeclare_source() {
  produce "$1" "{\"undeclare\": ${declaration[$1:$2]}}"
}

# send_event NAME SOURCE TYPE ENTRY [KEY=VALUE...]: TYPE "-" sends none.
# Entry ids here hold no quote or backslash.
send_event() {
  local name=$1 source=$2 type=$3 entry=$4 values changes
  shift 4
  values="\"id\": \"$entry\""
  [ "$type" = - ] || values+=", \"type\": \"$type\""
  if [ $# -gt 0 ]; then
    changes=$("$build/tools/configuration-event" encode --json "$@")
    values+=", \"configuration_changes\": $changes, \"configuration_data\": \"$entry ${changes:1}"
  fi
  produce "$name" "{\"send\": ${declaration[$name:$source]}, \"values\": {$values}}"
}

# --- the view and the browser

# start_view [ARG...]: the relay and the page on a free port, with more
# arguments (e.g. --database URI); sets view_url.
start_view() {
  local port
  port=$(free_port)
  "$build/tools/configuration-event" view --broker "mqtt://127.0.0.1:$broker_port" --listen "127.0.0.1:$port" \
    --web-dir web "$@" >"$work/view.log" 2>&1 &
  view_pid=$!
  track_pid "$view_pid"
  wait_for --while "$view_pid" 60 "the view to listen on port $port" port_open "$port" ||
    { cat "$work/view.log" >&2; fail "the view did not start"; }
  view_url=http://127.0.0.1:$port/
}

devtools_ready() {
  grep -q "^DevTools listening on ws://" "$work/browser/stderr"
}

# start_browser: headless chromium with its DevTools port; as root it runs
# as nobody, in its own sandbox. Sets browser_cdp.
start_browser() {
  local dir=$work/browser port as=() sandbox=()
  port=$(free_port)
  mkdir -p "$dir/profile"
  if [ "$(id -u)" -eq 0 ]; then
    chmod 0711 "$work"
    chown nobody:nogroup "$dir/profile"
    as=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
  else
    # In a user namespace of our own we are its root, and chromium's
    # sandbox refuses to run as root.
    sandbox=(--no-sandbox)
  fi
  HOME=$dir/profile XDG_CONFIG_HOME=$dir/profile XDG_CACHE_HOME=$dir/profile "${as[@]}" \
    chromium --headless "${sandbox[@]}" --remote-debugging-address=127.0.0.1 --remote-debugging-port="$port" \
    --user-data-dir="$dir/profile" --no-first-run --no-default-browser-check --disable-background-networking \
    --window-size=1280,900 about:blank 2>"$dir/stderr" >/dev/null &
  browser_pid=$!
  track_pid "$browser_pid"
  wait_for --while "$browser_pid" 60 "chromium's DevTools port" devtools_ready ||
    { cat "$dir/stderr" >&2; fail "chromium did not start"; }
  browser_cdp=http://127.0.0.1:$port
}

# page STEP ARG...: one step of tests/view/browser/page.js in the browser.
page() {
  FLEET_CDP=$browser_cdp FLEET_VIEW=$view_url node "$browser_dir/page.js" "$@"
}
