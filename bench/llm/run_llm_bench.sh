#!/bin/sh
# Runs the LLM client benchmark: request hashing, then calls against a
# loopback TLS nginx that answers both wire formats with a fixed body, ours
# against the openai and anthropic Python SDKs (when importable by $PYTHON).
#
#   bench/llm/run_llm_bench.sh BUILD_DIR [CALLS]
# BUILD_DIR must have been configured with -DDADIDAZOD_BENCH=ON.
set -eu
BUILD=${1:?usage: run_llm_bench.sh BUILD_DIR [CALLS]}
CALLS=${2:-2000}
PYTHON=${PYTHON:-python3}
HERE=$(cd "$(dirname "$0")" && pwd)
cmake --build "$BUILD" --target llm_bench >/dev/null
BENCH="$BUILD/bench/llm/llm_bench"

"$BENCH" hash

command -v nginx >/dev/null || { echo "nginx not installed: skipping the call benchmark"; exit 0; }
WORK=$(mktemp -d)
trap 'kill "$(cat "$WORK/nginx.pid" 2>/dev/null)" 2>/dev/null || true; rm -rf "$WORK"' EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$WORK/key.pem" \
  -out "$WORK/cert.pem" -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null
PORT=$($PYTHON -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$WORK/logs"
cat > "$WORK/nginx.conf" <<CONF
worker_processes 4;
pid $WORK/nginx.pid;
error_log $WORK/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK;
  default_type application/json;
  server {
    listen 127.0.0.1:$PORT ssl;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_certificate $WORK/cert.pem;
    ssl_certificate_key $WORK/key.pem;
    location = /v1/chat/completions {
      return 200 '{"id":"chatcmpl-1","object":"chat.completion","created":1765000000,"model":"gpt-4o-mini","choices":[{"index":0,"message":{"role":"assistant","content":"Hello!","refusal":null},"logprobs":null,"finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":2,"total_tokens":11}}';
    }
    location = /v1/messages {
      return 200 '{"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[{"type":"text","text":"Hello!"}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":9,"output_tokens":2}}';
    }
  }
}
CONF
nginx -p "$WORK" -c "$WORK/nginx.conf"
sleep 0.5
ORIGIN="https://127.0.0.1:$PORT"

RESULTS="$WORK/results.txt"
for wire in openai anthropic; do
  "$BENCH" calls --wire $wire --url "$ORIGIN" --ca "$WORK/cert.pem" --calls "$CALLS" --threads 1,8 | tee -a "$RESULTS"
done
$PYTHON "$HERE/sdk_bench.py" "$ORIGIN" "$WORK/cert.pem" "$CALLS" 1,8 | tee -a "$RESULTS" || true

# Ratios: our calls/s over the SDK's at the same thread count (above 1.0 means ahead).
awk '
  /^RESULT/ {
    split($3, t, "="); split($4, c, "=");
    rate[$2 "@" t[2]] = c[2]
  }
  END {
    split("1 8", th, " ");
    for (i = 1; i <= 2; i++) {
      n = th[i];
      if (("sdk-openai@" n) in rate)
        printf("ratio openai    threads=%s ours/sdk calls/s = %.2f\n", n, rate["ours-openai@" n] / rate["sdk-openai@" n]);
      if (("sdk-anthropic@" n) in rate)
        printf("ratio anthropic threads=%s ours/sdk calls/s = %.2f\n", n, rate["ours-anthropic@" n] / rate["sdk-anthropic@" n]);
    }
  }' "$RESULTS"
