# shellcheck shell=bash
# Shared by the bench scripts (sourced): the TLS certificate nginx serves on loopback and
# a free port for it.

# Removes a bench's work folder at its end; BENCH_KEEP=1 keeps it and says where.
bench_remove_work() {
    if [ "${BENCH_KEEP:-0}" = 1 ]; then
        echo "bench: kept $1" >&2
    else
        rm -rf "$1"
    fi
}

# Writes key.pem and cert.pem for 127.0.0.1 into the folder; curl and the launcher trust the
# certificate as its own authority.
bench_certificate() {
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=127.0.0.1" \
        -addext "subjectAltName=IP:127.0.0.1" -addext "basicConstraints=critical,CA:TRUE" \
        -keyout "$1/key.pem" -out "$1/cert.pem" 2>/dev/null
}

# The platform key the launcher was built for (build/'s cache): it takes only builds of it.
bench_platform() {
    sed -n 's/^LK_PLATFORM_KEY:STRING=//p' "$(dirname "${BASH_SOURCE[0]}")/../build/CMakeCache.txt"
}

bench_free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Writes nginx.conf into the folder: the site folder over TLS on 127.0.0.1:port (the folder's
# certificate), and an access log, access.log, with one line per request: the request line,
# the status, the Range header and the bytes sent, so a bench counts at the server.
bench_nginx_config() {
    local dir=$1 port=$2 site=$3
    cat >"$dir/nginx.conf" <<CONF
worker_processes 1;
user root;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 64; }
http {
    log_format counted '"\$request" \$status "\$http_range" \$bytes_sent';
    access_log $dir/access.log counted;
    sendfile on;
    tcp_nopush on;
    types { application/zip zip; application/json json; }
    server {
        listen 127.0.0.1:$port ssl;
        ssl_certificate $dir/cert.pem;
        ssl_certificate_key $dir/key.pem;
        root $site;
        location = /v1/downloads { default_type application/json; }
    }
}
CONF
}

# Starts nginx on the folder's nginx.conf and waits until the index answers on the port over
# TLS with the folder's certificate; bench_nginx_stop stops every one started.
bench_nginx_pids=()
bench_nginx_start() {
    local dir=$1 port=$2
    nginx -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' &
    bench_nginx_pids+=("$!")
    for _ in $(seq 1 100); do
        curl -sf --cacert "$dir/cert.pem" -o /dev/null "https://127.0.0.1:$port/v1/downloads" &&
            return
        sleep 0.05
    done
    echo "bench: nginx did not answer on port $port" >&2
    return 1
}

bench_nginx_stop() {
    local pid
    for pid in "${bench_nginx_pids[@]}"; do
        if kill -0 "$pid" 2>/dev/null; then
            kill -TERM "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
        fi
    done
    bench_nginx_pids=()
}

# A player with no game yet: bench_fresh_player PROFILE BASE. The profile's settings name the
# base folder (the command line and playbench read the same file) and switch the automatic
# update off.
bench_fresh_player() {
    local profile=$1 base=$2
    local settings="$profile/config/Boiskor/Boiskor Launcher.conf"
    rm -rf "$profile" "$base"
    mkdir -p "$(dirname "$settings")" "$profile/data" "$profile/state" "$profile/run" "$base"
    chmod 700 "$profile/run"
    printf '[General]\nauto=false\nbaseDir=%s\n' "$base" >"$settings"
}

# Runs a command as the profile's player against the server on the port, which the certificate
# is trusted for: bench_as_player PROFILE PORT CERT COMMAND...
bench_as_player() {
    local profile=$1 port=$2 cert=$3
    shift 3
    XDG_CONFIG_HOME="$profile/config" XDG_DATA_HOME="$profile/data" \
        XDG_STATE_HOME="$profile/state" XDG_RUNTIME_DIR="$profile/run" \
        BOISKOR_LAUNCHER_SERVER="https://127.0.0.1:$port" \
        BOISKOR_LAUNCHER_CA_FILE="$cert" "$@"
}

# The free bytes of the file system that holds the folder.
bench_free_bytes() { stat -f -c '%a %S' "$1" | awk '{ printf "%.0f\n", $1 * $2 }'; }

# Samples the free space of the folder's file system every 50 ms until the file OUT.stop
# appears, then writes the lowest figure into OUT: bench_sample_free FOLDER OUT.
bench_sample_free() {
    local lowest now_free
    lowest=$(bench_free_bytes "$1")
    while [ ! -e "$2.stop" ]; do
        now_free=$(bench_free_bytes "$1")
        [ "$now_free" -lt "$lowest" ] && lowest=$now_free
        sleep 0.05
    done
    echo "$lowest" >"$2"
}

# Publishes the archive (a file in site/assets/builds) as the one build of the site's index:
# bench_publish SITE FILE UUID BUILD-TIME [MANIFEST]. The index states the archive's size and
# SHA-256, and the manifest (a file beside the archive) with its SHA-256 when given.
bench_publish() {
    local site=$1 file=$2 uuid=$3 time=$4 manifest=${5:-}
    local archive="$site/assets/builds/$file"
    local extra=""
    if [ -n "$manifest" ]; then
        extra=$(printf ',"manifest":"%s","manifestSha256":"%s"' "$manifest" \
            "$(sha256sum "$site/assets/builds/$manifest" | cut -d' ' -f1)")
    fi
    mkdir -p "$site/v1"
    printf '{"builds":[{"platform":"%s","uuid":"%s","buildTime":"%s","filename":"%s","sizeBytes":%s,"sha256":"%s"%s}],"changelog":null}\n' \
        "$(bench_platform)" "$uuid" "$time" "$file" "$(stat -c %s "$archive")" \
        "$(sha256sum "$archive" | cut -d' ' -f1)" "$extra" >"$site/v1/downloads.new"
    mv "$site/v1/downloads.new" "$site/v1/downloads"
}

# The number of lines of an access log so far (0 before its first request).
bench_log_mark() {
    if [ -e "$1" ]; then wc -l <"$1"; else echo 0; fi
}

# The access log's lines after the mark. Waits a moment first: nginx logs a request once it
# has ended.
bench_log_since() {
    sleep 0.3
    tail -n +"$(($2 + 1))" "$1"
}
