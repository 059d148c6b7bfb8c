#!/usr/bin/env bash
# Model package steps against the plain tools on this machine: download and
# digest check of a 1 GiB archive from a loopback nginx (the server's
# resumable download hashing as it writes, then the signature step) against
# `curl -o` followed by `sha256sum`; and unpacking a tar.gz of 50,000 small
# files against `tar -xzf`. Wall time and peak RSS of each.
#   bench/model_package_bench.sh [BUILD_DIR]
set -euo pipefail
BUILD_DIR=${1:-build}
FILES=${MODEL_BENCH_FILES:-50000}
DRIVER="$BUILD_DIR/model_package_bench_driver"
for tool in nginx curl sha256sum tar python3; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "model package bench: $tool missing, skipped"; exit 0; }
done
[ -x "$DRIVER" ] || { echo "model package bench: $DRIVER not built, skipped"; exit 0; }
[ -x /usr/bin/time ] || { echo "model package bench: /usr/bin/time missing, skipped"; exit 0; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

T=$(mktemp -d)
NGINX_PID=
cleanup() {
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$T"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

mkdir -p "$T/www" "$T/nginx"
# Incompressible bytes, like a real archive; made once, outside the timings.
python3 - "$T/www/package.tar.gz" <<'PY'
import hashlib, sys
block = hashlib.sha512(b"seed").digest() * 16384  # 1 MiB
with open(sys.argv[1], "wb") as f:
    for i in range(1024):
        f.write(hashlib.sha256(i.to_bytes(4, "little")).digest() + block[32:])
PY
SHA=$(sha256sum "$T/www/package.tar.gz" | cut -d' ' -f1)
# A key of the bench's own signs the digest, as a release key would; the
# driver checks it against that key, as the server does.
read -r PUBLIC_KEY SIGNATURE < <(python3 - "$SHA" <<'PY'
import base64, sys
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
key = Ed25519PrivateKey.generate()
raw = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
print(base64.b64encode(raw).decode(), base64.b64encode(key.sign(sys.argv[1].encode())).decode())
PY
)
chmod -R a+rX "$T"

PORT=$(free_port)
cat > "$T/nginx/nginx.conf" <<CONF
worker_processes 2;
error_log $T/nginx/error.log;
pid $T/nginx/nginx.pid;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $T/nginx/body;
  proxy_temp_path $T/nginx/proxy;
  fastcgi_temp_path $T/nginx/fastcgi;
  uwsgi_temp_path $T/nginx/uwsgi;
  scgi_temp_path $T/nginx/scgi;
  server { listen 127.0.0.1:$PORT; root $T/www; location / { } }
}
CONF
"$NGINX" -p "$T/nginx" -c "$T/nginx/nginx.conf" -g 'daemon off;' &
NGINX_PID=$!
URL="http://127.0.0.1:$PORT/package.tar.gz"
for _ in $(seq 1 100); do curl -s --noproxy '*' -o /dev/null -r 0-0 "$URL" && break; sleep 0.1; done

# timed <label> <command...>: seconds and peak RSS (KiB) of the command.
timed() {
  local out="$T/time.$1"; shift
  /usr/bin/time -f '%e %M' -o "$out" "$@" >/dev/null
  cat "$out"
}
read -r D_S D_RSS < <(timed ours env -u http_proxy -u HTTP_PROXY SELVANE_MODEL_PACKAGE_PUBLIC_KEY="$PUBLIC_KEY" \
  "$DRIVER" download "$URL" "$SHA" "$T/ours.tar.gz" "$SIGNATURE")
rm -f "$T/ours.tar.gz"
sync
read -r C_S C_RSS < <(timed curl bash -c "curl -s --noproxy '*' -o '$T/ref.tar.gz' '$URL' && sha256sum '$T/ref.tar.gz'")
rm -f "$T/ref.tar.gz" "$T/www/package.tar.gz"

# 50,000 small files in nested folders, packed once.
python3 - "$T/src" "$FILES" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = os.path.join(root, f"d{i // 500:03d}")
    if i % 500 == 0:
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"f{i:05d}.bin"), "wb") as f:
        f.write((f"{i}:" * 64).encode()[: 200 + i % 300])
PY
tar -czf "$T/files.tar.gz" -C "$T/src" .
rm -rf "$T/src"
mkdir -p "$T/x-ours" "$T/x-ref"
sync
read -r E_S E_RSS < <(timed extract "$DRIVER" extract "$T/files.tar.gz" "$T/x-ours")
read -r X_S X_RSS < <(timed tar tar -xzf "$T/files.tar.gz" -C "$T/x-ref")
GOT=$(find "$T/x-ours" -type f | wc -l)

ratio() { python3 -c "print(f'{$1 / $2:.2f}' if $2 else 'n/a')"; }
printf '%-44s %10s %10s %7s %12s %12s\n' "measure" "selvane s" "ref s" "ratio" "selvane RSS" "ref RSS"
printf '%-44s %10s %10s %7s %10sKiB %10sKiB\n' "1 GiB download + digest (vs curl+sha256sum)" "$D_S" "$C_S" "$(ratio "$D_S" "$C_S")" "$D_RSS" "$C_RSS"
printf '%-44s %10s %10s %7s %10sKiB %10sKiB\n' "tar.gz of $FILES files (vs tar -xzf)" "$E_S" "$X_S" "$(ratio "$E_S" "$X_S")" "$E_RSS" "$X_RSS"
[ "$GOT" = "$FILES" ] || echo "extracted $GOT files, expected $FILES"
