# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by the scripts in scripts/ once they are at the top of the tree:
# the build flags, configure-and-build, a scratch directory and the
# processes a script starts (both cleaned up on exit, however it ends), a
# private bus, a free loopback port, bounded waits and the package helpers.

# shellcheck source=scripts/build-flags
source "$(dirname "${BASH_SOURCE[0]}")/build-flags"

script=$(basename "$0")
jobs=${JOBS:-$(nproc)}

fail() {
  echo "$script: $*" >&2
  exit 1
}

# --- cleanup: tracked processes, then hooks, then scratch directories.

_lib_pids=()
_lib_hooks=()
_lib_scratch=()

# at_exit FUNCTION: runs FUNCTION with the script's exit status on exit,
# after the tracked processes are stopped, hooks in reverse order.
at_exit() {
  _lib_hooks+=("$1")
}

_lib_on_exit() {
  local status=$? index pid
  set +e
  for ((index = ${#_lib_pids[@]} - 1; index >= 0; index--)); do
    pid=${_lib_pids[index]}
    stop_pid "$pid" >/dev/null
  done
  for ((index = ${#_lib_hooks[@]} - 1; index >= 0; index--)); do
    "${_lib_hooks[index]}" "$status"
  done
  for index in "${_lib_scratch[@]}"; do rm -rf "$index"; done
  exit "$status"
}
trap _lib_on_exit EXIT
# Without these the exit trap would see status 0 after a signal.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# make_scratch: sets work to a new directory, removed on exit.
make_scratch() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$script.XXXXXX")
  _lib_scratch+=("$work")
}

# --- processes

# track_pid PID [SIGNAL]: a child of this shell, stopped on exit (with
# SIGNAL, default TERM) unless stopped or reaped before.
declare -gA _lib_stop_signal=()
track_pid() {
  _lib_pids+=("$1")
  _lib_stop_signal[$1]=${2:-TERM}
}

_lib_untrack() {
  local kept=() pid
  for pid in "${_lib_pids[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
  _lib_pids=("${kept[@]}")
  unset "_lib_stop_signal[$1]"
}

# running PID: the process exists and has not exited (a zombie has).
running() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

exited() {
  ! running "$1"
}

# stop_pid PID: SIGTERM (or the signal it was tracked with), SIGKILL if it
# is still there 30 s later; returns the process's exit status.
stop_pid() {
  local pid=$1 status=0 signal=${_lib_stop_signal[$1]:-TERM}
  _lib_untrack "$pid"
  kill "-$signal" "$pid" 2>/dev/null || true
  if ! _lib_poll 30 exited "$pid"; then
    echo "$script: process $pid outlived SIGTERM by 30 s; killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || status=$?
  return "$status"
}

# reap_pid PID: a tracked process that has ended by itself; returns its
# exit status.
reap_pid() {
  local status=0
  _lib_untrack "$1"
  wait "$1" 2>/dev/null || status=$?
  return "$status"
}

# --- waiting

_lib_poll() {  # _lib_poll SECONDS COMMAND...
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

# wait_for [--while PID]... SECONDS WHAT COMMAND...: polls COMMAND until it
# succeeds. Fails, naming WHAT, once SECONDS have passed or as soon as a
# process given with --while has ended.
wait_for() {
  local watched=()
  while [ "$1" = --while ]; do
    watched+=("$2")
    shift 2
  done
  local seconds=$1 what=$2 pid
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    for pid in "${watched[@]}"; do
      if exited "$pid"; then
        "$@" && return 0
        echo "$script: process $pid ended while waiting for $what" >&2
        return 1
      fi
    done
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "$script: timed out after $seconds s waiting for $what" >&2
      return 1
    fi
    sleep 0.05
  done
}

# --- measuring

# cpu PID: the seconds of CPU (user and system) PID has used so far.
cpu() {
  local stat
  stat=$(cat "/proc/$1/stat")
  stat=${stat##*) }
  # shellcheck disable=SC2086 # the fields, split
  set -- $stat
  awk -v user="${12}" -v kernel="${13}" -v ticks="$(getconf CLK_TCK)" 'BEGIN { printf "%.3f", (user + kernel) / ticks }'
}

# --- network and bus

# free_port: a TCP port on 127.0.0.1 that nothing listens on now.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# port_open PORT: something accepts connections on 127.0.0.1:PORT.
port_open() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# start_private_bus DIR: a bus of this script's own (never the host's),
# listening in DIR; sets bus_address and bus_pid, and stops it on exit.
start_private_bus() {
  local dir=$1
  dbus-daemon --session --nofork --nopidfile --address="unix:dir=$dir" --print-address=1 \
    >"$dir/bus.address" 2>"$dir/bus.log" &
  bus_pid=$!
  track_pid "$bus_pid"
  wait_for --while "$bus_pid" 30 "the private bus to listen in $dir" grep -q '^unix:' "$dir/bus.address" ||
    { cat "$dir/bus.log" >&2; fail "the private bus did not start"; }
  # shellcheck disable=SC2034 # for the caller
  bus_address=$(head -n 1 "$dir/bus.address")
}

# --- PostgreSQL

# postgres_bin_dir: the directory of initdb and postgres.
postgres_bin_dir() {
  local dir
  dir=$(pg_config --bindir 2>/dev/null) || dir=
  if [ -z "$dir" ] || [ ! -x "$dir/postgres" ]; then
    dir=$(find /usr/lib/postgresql -mindepth 2 -maxdepth 2 -name bin -type d 2>/dev/null | sort -V | tail -n 1)
  fi
  [ -n "$dir" ] && [ -x "$dir/initdb" ] && [ -x "$dir/postgres" ] || return 1
  echo "$dir"
}

# start_postgres DIR [SETTING...]: a PostgreSQL server of this script's own
# (never a shared one): a cluster in DIR/data with trust authentication for
# the role configuration_event, listening only on a socket in DIR; each
# SETTING is a "name=value" of postgres -c. Sets postgres_pid and
# postgres_uri (a libpq connection string for its database "postgres"),
# and stops it on exit. As root, the server runs as nobody (and DIR's
# parent is made passable for others).
start_postgres() {
  local dir=$1 bin setting
  shift
  bin=$(postgres_bin_dir) || fail "no PostgreSQL server found (pg_config --bindir, /usr/lib/postgresql/*/bin)"
  local as_user=() settings=()
  for setting in "$@"; do settings+=(-c "$setting"); done
  mkdir -p "$dir"
  if [ "$(id -u)" -eq 0 ]; then
    # nobody has to get through the parent (a scratch directory, 0700) too.
    chmod o+x "$(dirname "$(realpath "$dir")")"
    chown nobody:nogroup "$dir"
    as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
  fi
  "${as_user[@]}" "$bin/initdb" -D "$dir/data" --auth=trust -U configuration_event -E UTF8 --no-locale \
    --no-sync --no-instructions >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; fail "initdb failed"; }
  # setpriv execs postgres: the pid is the postmaster's.
  "${as_user[@]}" "$bin/postgres" -D "$dir/data" -k "$dir" -c listen_addresses= "${settings[@]}" \
    >"$dir/postgres.log" 2>&1 &
  postgres_pid=$!
  track_pid "$postgres_pid" INT
  # shellcheck disable=SC2034 # for the caller
  postgres_uri="host=$dir user=configuration_event dbname=postgres"
  wait_for --while "$postgres_pid" 120 "PostgreSQL to accept connections in $dir" \
    "$bin/pg_isready" -q -h "$dir" -U configuration_event -d postgres ||
    { cat "$dir/postgres.log" >&2; fail "PostgreSQL did not start"; }
}

# --- building

# configure_and_build DIR [CONFIGURE_ARG...] [-- BUILD_ARG...]: a Ninja
# build of this tree in DIR; pass "${release[@]}" for the shipped flags.
configure_and_build() {
  local dir=$1 configure=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    configure+=("$1")
    shift
  done
  [ $# -eq 0 ] || shift
  cmake -S . -B "$dir" -G Ninja "${configure[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs" "$@"
}

# with_sanitizer_options COMMAND...: runs COMMAND (a function too) with
# the sanitizers failing on the first report, leaks included.
with_sanitizer_options() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 "$@"
}

# check_armhf_library FILE: a 32-bit ARM EABI5 shared object that passes
# floats in VFP registers (hard-float).
check_armhf_library() {
  local description
  description=$(file -b "$1")
  echo "$1: $description"
  case $description in
    *"ELF 32-bit LSB shared object, ARM, EABI5"*) ;;
    *) fail "$1 is not an ARM EABI5 library" ;;
  esac
  # file names no float ABI; the attribute that says hard-float does.
  readelf -A "$1" | grep -q "Tag_ABI_VFP_args: VFP registers" || fail "$1 is not hard-float"
}

# glibc's functions that _FILE_OFFSET_BITS=64 renames on 32-bit targets
# (open to open64, ...): those armhf's libc exports under both names, and
# readdir_r, fts_* and preadv2/pwritev2, whose 64 variants are named apart.
lfs_renamed="alphasort creat fallocate fcntl fgetpos fopen freopen fseeko fsetpos fstat fstatat fstatfs
  fstatvfs ftello ftruncate ftw getdirentries getrlimit glob globfree lockf lseek lstat mkostemp mkostemps
  mkstemp mkstemps mmap nftw open openat posix_fadvise posix_fallocate pread preadv preadv2 prlimit pwrite
  pwritev pwritev2 readdir readdir_r scandir scandirat sendfile setrlimit stat statfs statvfs tmpfile
  truncate versionsort aio_cancel aio_error aio_fsync aio_read aio_return aio_suspend aio_write lio_listio
  fts_open fts_read fts_children fts_set fts_close"

# check_large_files ELF...: each imports none of those by its 32-bit name,
# so it was built with 64-bit file offsets.
check_large_files() {
  local file imported status=0
  for file; do
    imported=$(readelf --dyn-syms -W "$file" | awk -v names="$lfs_renamed" '
      BEGIN { count = split(names, list); for (i = 1; i <= count; i++) renamed[list[i]] = 1 }
      $7 == "UND" { name = $8; sub(/@.*/, "", name); if (name in renamed) print name }' | sort -u | tr '\n' ' ')
    if [ -n "$imported" ]; then
      echo "$file imports 32-bit file offset functions: $imported" >&2
      status=1
    fi
  done
  return "$status"
}

# --- Debian packages

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)

# Another build on this machine may hold the dpkg lock for a while.
apt_get() {
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get -y -q -o DPkg::Lock::Timeout=300 "$@"
}

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

candidate() {
  apt-cache policy "$1" | sed -n 's/^ *Candidate: //p'
}

# same_version_for PACKAGE ARCH: ARCH has a candidate of PACKAGE at the
# build machine's version, as Multi-Arch: same packages must be.
same_version_for() {
  local host_arch host target
  host_arch=$(dpkg --print-architecture)
  host=$(candidate "$1:$host_arch")
  target=$(candidate "$1:$2")
  echo "$1: $host_arch $host, $2 $target"
  [ -n "$target" ] && [ "$target" != "(none)" ] && [ "$host" = "$target" ]
}

# add_architecture ARCH: dpkg installs packages of ARCH from now on.
add_architecture() {
  dpkg --print-foreign-architectures | grep -qx "$1" && return 0
  "${as_root[@]}" dpkg --add-architecture "$1"
  apt_get update
}
