#!/usr/bin/env bash
# Serves a release folder (downloads.json and builds/) with Debian's nginx over TLS on
# 127.0.0.1, as a publisher's static host would: /v1/downloads and /assets/builds/<name>,
# with Range, ETag and Last-Modified. Runs until it gets SIGTERM or SIGINT, then stops nginx.
#   scripts/release-nginx.sh STATE-DIR RELEASE-DIR [RATE]
# STATE-DIR keeps the certificate authority (made once), the configuration and the logs
# (access.log counts every answer's bytes). RATE throttles each archive transfer (nginx's
# limit_rate: 64k, 1m…) so a download can be interrupted midway. Once nginx answers it
# prints BASE_URL=, CA_FILE= and ACCESS_LOG= lines on stdout.
set -euo pipefail
state=$(mkdir -p "$1" && cd "$1" && pwd)
release=$(cd "$2" && pwd)
rate=${3:-0}

if ! command -v nginx >/dev/null; then
    echo "release-nginx: nginx is missing (scripts/deps.sh installs it)" >&2
    exit 1
fi

# A certificate authority of the profile's own and a certificate for 127.0.0.1 signed by it;
# the launcher trusts the authority through BOISKOR_LAUNCHER_CA_FILE.
ca="$state/ca"
if [ ! -f "$ca/server.pem" ]; then
    rm -rf "$ca.part"
    mkdir -p "$ca.part"
    openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Boiskor development CA" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" \
        -keyout "$ca.part/ca-key.pem" -out "$ca.part/ca.pem" 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
        -keyout "$ca.part/server-key.pem" -out "$ca.part/server.csr" 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n' \
        >"$ca.part/server.ext"
    openssl x509 -req -in "$ca.part/server.csr" -CA "$ca.part/ca.pem" \
        -CAkey "$ca.part/ca-key.pem" -CAcreateserial -days 825 -extfile "$ca.part/server.ext" \
        -out "$ca.part/server.pem" 2>/dev/null
    chmod 600 "$ca.part"/*key.pem
    rm -rf "$ca"
    mv "$ca.part" "$ca"
fi

mkdir -p "$state/temp" "$state/logs"
nginx_pid=""
stop_nginx() {
    if [ -n "$nginx_pid" ] && kill -0 "$nginx_pid" 2>/dev/null; then
        kill -TERM "$nginx_pid" 2>/dev/null || true
        wait "$nginx_pid" 2>/dev/null || true
    fi
    nginx_pid=""
}
trap stop_nginx EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

write_config() {
    # Runs as whoever starts it: the user directive only applies to root, whose workers
    # would otherwise drop to nobody and lose the build folder.
    local user_line=""
    [ "$(id -u)" -ne 0 ] || user_line="user root;"
    cat >"$state/nginx.conf" <<CONF
# Written by scripts/release-nginx.sh on each start.
worker_processes 1;
$user_line
pid $state/nginx.pid;
error_log $state/logs/error.log warn;
events { worker_connections 64; }
http {
    client_body_temp_path $state/temp/body;
    proxy_temp_path $state/temp/proxy;
    fastcgi_temp_path $state/temp/fastcgi;
    uwsgi_temp_path $state/temp/uwsgi;
    scgi_temp_path $state/temp/scgi;
    log_format release '\$remote_addr [\$time_iso8601] "\$request" \$status '
                       'bytes=\$body_bytes_sent range="\$http_range" if_range="\$http_if_range"';
    access_log $state/logs/access.log release;
    sendfile on;
    server_tokens off;
    types { application/zip zip; application/json json; text/html html; }
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:$1 ssl;
        ssl_certificate $ca/server.pem;
        ssl_certificate_key $ca/server-key.pem;
        # Files being published are written beside their final name with a leading dot.
        location ~ /\. { return 404; }
        location = / {
            default_type "text/html; charset=utf-8";
            return 200 '<!doctype html><title>Boiskor</title><p>Local release server: <a href="/v1/downloads">/v1/downloads</a></p>';
        }
        location = /v1/downloads {
            alias $release/downloads.json;
            default_type application/json;
            # A new build must show at the next check, never from a cache.
            add_header Cache-Control no-cache;
        }
        # The index's signature; a missing one is a plain 404, which launchers read as unsigned.
        location = /v1/downloads.sig {
            alias $release/downloads.sig;
            default_type application/json;
            add_header Cache-Control no-cache;
        }
        location /assets/builds/ {
            alias $release/builds/;
            limit_rate $rate;
        }
        location / { return 404; }
    }
}
CONF
}

port_answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# nginx cannot pick a free port itself: try a few random ones.
for _ in $(seq 1 20); do
    port=$((20000 + RANDOM % 40000))
    port_answers "$port" && continue
    write_config "$port"
    nginx -e "$state/logs/error.log" -p "$state" -c "$state/nginx.conf" -g 'daemon off;' &
    nginx_pid=$!
    for _ in $(seq 1 100); do
        kill -0 "$nginx_pid" 2>/dev/null || break
        if port_answers "$port"; then
            echo "BASE_URL=https://127.0.0.1:$port"
            echo "CA_FILE=$ca/ca.pem"
            echo "ACCESS_LOG=$state/logs/access.log"
            echo "release-nginx: serving $release on https://127.0.0.1:$port" >&2
            # nginx also gets a terminal's Ctrl+C and ends by itself, cleanly.
            status=0
            wait "$nginx_pid" || status=$?
            nginx_pid=""
            [ "$status" -ne 0 ] || exit 0
            echo "release-nginx: nginx ended ($status); see $state/logs/error.log" >&2
            exit 1
        fi
        sleep 0.1
    done
    stop_nginx
done
echo "release-nginx: nginx did not start; see $state/logs/error.log" >&2
tail -n 5 "$state/logs/error.log" >&2 || true
exit 1
