# Shared by the bench scripts (sourced): the TLS certificate nginx serves on loopback and
# a free port for it.

# Writes key.pem and cert.pem for 127.0.0.1 into the folder; curl and the launcher trust the
# certificate as its own authority.
bench_certificate() {
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=127.0.0.1" \
        -addext "subjectAltName=IP:127.0.0.1" -addext "basicConstraints=critical,CA:TRUE" \
        -keyout "$1/key.pem" -out "$1/cert.pem" 2>/dev/null
}

bench_free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
