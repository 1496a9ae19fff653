# Shared set-up of the benchmarks; sourced by backup_download.sh, backup_resume.sh and report_set.sh.
#
# Provides: a release build of vendaro-backup-sync, a throw-away PKI made with the openssl
# command line, an HTTPS server with client-certificate checking on 127.0.0.1, and a home
# folder with the client identity installed; for the backup benchmarks the whole set-up in one
# call and backups of random bytes to serve. Everything lives below $WORK and goes away on
# exit, the server with it.
#
# The server is the kit's nginx (server/vendaro-serve: TLS 1.3, the client certificate checked
# in the handshake), as a real installation runs it. BENCH_SERVER=test uses
# tests/support/test_server.py instead (Python, much slower per request).

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR="$REPO/build/bench"
BIN="$BUILD_DIR/src/cli/vendaro-backup-sync"
RUNS=${BENCH_RUNS:-3}
SERVER_KIND=${BENCH_SERVER:-nginx}

WORK=""
SERVER_PID=""
SERVER_FD=""
FAILED=0

log() { printf '%s\n' "$*" >&2; }
die() {
  log "bench: $*"
  exit 2
}

# strace, GNU time and curl are not part of the build's dependencies.
install_tools() {
  local missing=()
  command -v strace >/dev/null || missing+=(strace)
  [ -x /usr/bin/time ] || missing+=(time)
  command -v curl >/dev/null || missing+=(curl)
  command -v openssl >/dev/null || missing+=(openssl)
  command -v python3 >/dev/null || missing+=(python3)
  command -v cmake >/dev/null || missing+=(cmake)
  command -v ninja >/dev/null || missing+=(ninja-build)
  command -v cc >/dev/null || missing+=(build-essential)
  if [ "$SERVER_KIND" = nginx ]; then
    command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing+=(nginx-light)
    [ -e /usr/lib/nginx/modules/ngx_stream_module.so ] || missing+=(libnginx-mod-stream)
    command -v fcgiwrap >/dev/null || [ -x /usr/sbin/fcgiwrap ] || missing+=(fcgiwrap)
  fi
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || die "missing ${missing[*]}; run as root to install them"
    sudo="sudo"
  fi
  log "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

build_release() {
  log "Building vendaro-backup-sync (Release) in build/bench ..."
  local output
  if ! output=$(cmake -S "$REPO" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF 2>&1 &&
    cmake --build "$BUILD_DIR" --target vendaro-backup-sync -j "${BENCH_JOBS:-$(nproc)}" 2>&1); then
    printf '%s\n' "$output" | tail -30 >&2
    die "the build failed"
  fi
  [ -x "$BIN" ] || die "no $BIN after the build"
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ -n "$SERVER_FD" ]; then
    exec {SERVER_FD}>&- # the server ends when its stdin closes
  fi
  if [ -n "$SERVER_PID" ]; then
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  [ -n "$WORK" ] && rm -rf "$WORK"
  exit "$status"
}

# A temporary folder on the disk the program writes to (not a tmpfs), so that writes and
# fsync cost what they cost for a user. BENCH_TMPDIR chooses another place.
make_workdir() {
  WORK=$(mktemp -d "${BENCH_TMPDIR:-/var/tmp}/vendaro-bench.XXXXXX")
  trap cleanup EXIT
  trap 'exit 130' INT TERM
  PKI="$WORK/pki"
  DOCROOT="$WORK/docroot"
  CONTROL="$WORK/control"
  HOME_DIR="$WORK/home"
  mkdir -p "$PKI" "$DOCROOT" "$CONTROL" "$HOME_DIR/.config" "$HOME_DIR/.local/share"
}

# Server root + server certificate for 127.0.0.1/localhost; "Backup Client CA" + one client.
make_pki() {
  (
    cd "$PKI"
    local ec=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
    cat >server.ext <<'EOF'
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
EOF
    cat >client.ext <<'EOF'
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
EOF
    openssl req -x509 "${ec[@]}" -keyout root.key -out root.crt -days 2 -subj "/CN=Vendaro Bench Server Root" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    openssl req -x509 "${ec[@]}" -keyout clientca.key -out clientca.crt -days 2 -subj "/CN=Backup Client CA" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    openssl req "${ec[@]}" -keyout server.key -out server.csr -subj "/CN=localhost" 2>/dev/null
    openssl x509 -req -in server.csr -CA root.crt -CAkey root.key -CAcreateserial -days 2 \
      -extfile server.ext -out server.crt 2>/dev/null
    openssl req "${ec[@]}" -keyout client.key -out client.csr -subj "/O=Vendaro Bench/CN=Buero 1" 2>/dev/null
    openssl x509 -req -in client.csr -CA clientca.crt -CAkey clientca.key -CAcreateserial -days 2 \
      -extfile client.ext -out client.pem 2>/dev/null
  ) || die "could not create the PKI"
  local identities="$HOME_DIR/.local/share/de.vendaro.Backup/identities"
  mkdir -p "$identities"
  chmod 700 "$HOME_DIR/.local/share/de.vendaro.Backup" "$identities"
  cat "$PKI/client.pem" "$PKI/client.key" >"$identities/buero.pem"
  chmod 600 "$identities/buero.pem"
}

start_server() {
  case "$SERVER_KIND" in
  nginx) start_nginx ;;
  test) start_test_server ;;
  *) die "BENCH_SERVER: nginx or test, not $SERVER_KIND" ;;
  esac
}

start_nginx() {
  local port
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  chmod 755 "$WORK"
  # Workers as root: the data lies in the benchmark's private folder.
  "$REPO/server/vendaro-serve" --data "$DOCROOT" --run "$WORK/run" --server-cert "$PKI/server.crt" \
    --server-key "$PKI/server.key" --client-ca "$PKI/clientca.crt" --listen 127.0.0.1 --port "$port" --user root \
    >"$WORK/server.out" 2>"$WORK/server.err" &
  SERVER_PID=$!
  local i
  for i in $(seq 200); do
    grep -q '^READY' "$WORK/server.out" && break
    kill -0 "$SERVER_PID" 2>/dev/null || break
    sleep 0.1
  done
  grep -q '^READY' "$WORK/server.out" || die "nginx did not start: $(cat "$WORK/server.err")"
  URL="https://127.0.0.1:$port"
}

start_test_server() {
  mkfifo "$WORK/server.stdin"
  python3 "$REPO/tests/support/test_server.py" --host 127.0.0.1 --cert "$PKI/server.crt" --key "$PKI/server.key" \
    --client-ca "$PKI/clientca.crt" --docroot "$DOCROOT" --control "$CONTROL" \
    <"$WORK/server.stdin" >"$WORK/server.out" 2>"$WORK/server.err" &
  SERVER_PID=$!
  exec {SERVER_FD}>"$WORK/server.stdin"
  local port="" i
  for i in $(seq 100); do
    port=$(sed -n 's/^PORT \([0-9]*\)$/\1/p' "$WORK/server.out")
    [ -n "$port" ] && break
    kill -0 "$SERVER_PID" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$port" ] || die "the test server did not start: $(cat "$WORK/server.err")"
  URL="https://127.0.0.1:$port"
}

# The program as a user starts it: a clean environment with only the home and XDG folders.
# Arguments in front of the program (a wrapper such as /usr/bin/time) come first.
# VENDARO_EXTRA_ENV adds variables (LD_PRELOAD for the fsync reference run).
vendaro_env=()
VENDARO_EXTRA_ENV=()
set_vendaro_env() {
  vendaro_env=(env -i "HOME=$HOME_DIR" "XDG_CONFIG_HOME=$HOME_DIR/.config" "XDG_DATA_HOME=$HOME_DIR/.local/share"
    "LANG=C.UTF-8" "${VENDARO_EXTRA_ENV[@]}")
}
run_vendaro() { # [wrapper...] -- runs quietly, fails on a non-zero exit
  set_vendaro_env
  if ! "$@" "${vendaro_env[@]}" "$BIN" --server "$URL" --ca-file "$PKI/root.crt" >"$WORK/vendaro.out" 2>&1; then
    log "vendaro-backup-sync failed:"
    cat "$WORK/vendaro.out" >&2
    return 1
  fi
}

# $NOFSYNC: a preload library whose fsync, fdatasync and syncfs return at once, for the
# reference runs that show what the program's flushes to disk cost. syncfs (a report set's
# flush) writes out the whole file system, so its cost includes whatever else is waiting there.
make_nofsync_shim() {
  NOFSYNC="$WORK/nofsync.so"
  printf '%s\n' 'int fsync(int fd) { (void)fd; return 0; }' 'int fdatasync(int fd) { (void)fd; return 0; }' \
    'int syncfs(int fd) { (void)fd; return 0; }' >"$WORK/nofsync.c"
  cc -shared -fPIC -O2 -o "$NOFSYNC" "$WORK/nofsync.c" || die "could not build the fsync shim"
}

# Requests the server has logged so far whose path starts with $1.
count_requests() {
  if [ "$SERVER_KIND" = nginx ]; then
    grep -c "\"uri\":\"$1" "$WORK/run/logs/requests.log" || true
    return
  fi
  python3 - "$CONTROL/requests.log" "$1" <<'EOF'
import json, sys
count = 0
with open(sys.argv[1], encoding="utf-8") as log:
    for line in log:
        record = json.loads(line)
        if record.get("type") == "request" and record.get("path", "").startswith(sys.argv[2]):
            count += 1
print(count)
EOF
}

# Seconds since an $EPOCHREALTIME value.
elapsed_since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }'; }

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { printf "%.3f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
at_most() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a <= b) }'; }

check() { # variable, condition words...: sets the variable to PASS or FAIL, remembers a failure
  local name=$1
  shift
  if "$@"; then
    printf -v "$name" PASS
  else
    printf -v "$name" FAIL
    FAILED=1
  fi
}

# TCP connections a command opens to the server: connect(2) calls to its port, traced.
# Arguments: the command.
count_connections() {
  local port=${URL##*:}
  strace -f -qq -e trace=connect -o "$WORK/connect.txt" "$@" >/dev/null 2>&1 || return 1
  grep -c "htons($port)" "$WORK/connect.txt" || true
}

# The 1-minute load average: other work on the machine skews every figure.
load_now() { cut -d" " -f1 /proc/loadavg; }

# Peak RSS in KiB from a GNU time -v report.
peak_rss_kib() { sed -n 's/.*Maximum resident set size (kbytes): //p' "$1"; }
# The highest peak of the program's timed runs: $WORK/time.<n> files of GNU time -v, or those
# whose names start with $WORK/$1 (for example time.dump.).
highest_peak_rss_kib() {
  local file kib peak=0 files
  if [ $# -gt 0 ]; then
    files=("$WORK/$1"*)
  else
    files=("$WORK"/time.[0-9]*)
  fi
  for file in "${files[@]}"; do
    kib=$(peak_rss_kib "$file")
    [ "$kib" -gt "$peak" ] && peak=$kib
  done
  echo "$peak"
}
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# Settles earlier writes so that no run pays for the writeback of the one before.
settle() { sync; }

# The backup benchmarks' start: tools, the Release build, the PKI, a docroot whose report set is
# empty (a run's report step then costs one small request), the server, and where the program
# puts the backup $BACKUP_NAME: $FOLDER, $DEST and its record of runs, $SETTINGS.
setup_backup_bench() {
  install_tools
  build_release
  make_workdir
  make_pki
  mkdir -p "$DOCROOT/backup" "$DOCROOT/reports"
  echo '{"set":"20261206-221500","created":"2026-12-06T22:15:00Z","files":[]}' >"$DOCROOT/reports/manifest.json"
  start_server
  FOLDER="$HOME_DIR/Downloads/vendaro_backup"
  DEST="$FOLDER/$BACKUP_NAME"
  SETTINGS="$HOME_DIR/.config/de.vendaro.Backup/settings.json"
}

# The manifest of the served $BACKUP_NAME from $SHA and $SIZE.
write_backup_manifest() {
  printf '{"filename":"%s","sha256":"%s","size":%d,"created":"2026-12-06T22:15:00Z"}\n' \
    "$BACKUP_NAME" "$SHA" "$SIZE" >"$DOCROOT/backup/manifest.json"
}

# MiB: a new $BACKUP_NAME of random bytes and its manifest; sets $SHA and $SIZE. The bytes sit
# in a gzip member of stored blocks: incompressible, and a readable dump for the program's test
# of the gzip stream (a damaged one makes the command exit 1).
publish_random_backup() {
  rm -f "$DOCROOT/backup/$BACKUP_NAME"
  read -r SHA SIZE < <(python3 - "$DOCROOT/backup/$BACKUP_NAME" "$1" <<'EOF'
import hashlib, os, sys, zlib
digest, size = hashlib.sha256(), 0
packer = zlib.compressobj(0, zlib.DEFLATED, 31)
with open(sys.argv[1], "wb") as out:
    def write(data):
        global size
        digest.update(data)
        out.write(data)
        size += len(data)
    for _ in range(int(sys.argv[2])):
        write(packer.compress(os.urandom(1 << 20)))
    write(packer.flush())
print(digest.hexdigest(), size)
EOF
  )
  write_backup_manifest
}
