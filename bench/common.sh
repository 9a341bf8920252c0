# shellcheck shell=bash
# Shared by the bench scripts (sourced): the TLS certificate nginx serves on loopback and
# a free port for it.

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

# Starts nginx on the folder's nginx.conf and waits until the index answers on the port; its
# process id goes to bench_nginx_pid.
bench_nginx_pid=""
bench_nginx_start() {
    local dir=$1 port=$2
    nginx -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' &
    bench_nginx_pid=$!
    for _ in $(seq 1 100); do
        curl -sf --cacert "$dir/cert.pem" -o /dev/null "https://127.0.0.1:$port/v1/downloads" &&
            return
        sleep 0.05
    done
    echo "bench: nginx did not answer on port $port" >&2
    return 1
}

bench_nginx_stop() {
    if [ -n "$bench_nginx_pid" ] && kill -0 "$bench_nginx_pid" 2>/dev/null; then
        kill -TERM "$bench_nginx_pid" 2>/dev/null || true
        wait "$bench_nginx_pid" 2>/dev/null || true
    fi
    bench_nginx_pid=""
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
