#!/usr/bin/env python3
"""The official Python SDKs against the same loopback server, called as
black boxes through their public API, for run_llm_bench.sh.

  sdk_bench.py ORIGIN CA_FILE CALLS THREADS[,THREADS...]

Prints "RESULT sdk-openai ..." and "RESULT sdk-anthropic ..." lines in the
format of llm_bench; skips an SDK that is not installed."""
import statistics
import sys
import threading
import time


def run(label, call, calls, threads):
    for _ in range(20):
        call()
    per_thread = max(1, calls // threads)
    latencies = [[] for _ in range(threads)]
    failures = [0]

    def worker(t):
        for _ in range(per_thread):
            start = time.perf_counter()
            try:
                call()
            except Exception:
                failures[0] += 1
            latencies[t].append((time.perf_counter() - start) * 1e6)

    begin = time.perf_counter()
    pool = [threading.Thread(target=worker, args=(t,)) for t in range(threads)]
    for th in pool:
        th.start()
    for th in pool:
        th.join()
    secs = time.perf_counter() - begin
    all_us = sorted(x for lat in latencies for x in lat)
    p50 = statistics.median(all_us)
    p99 = all_us[min(len(all_us) - 1, len(all_us) * 99 // 100)]
    print("RESULT %s threads=%d calls_per_s=%.1f p50_us=%.0f p99_us=%.0f failures=%d"
          % (label, threads, len(all_us) / secs, p50, p99, failures[0]), flush=True)


def main():
    origin, ca, calls = sys.argv[1], sys.argv[2], int(sys.argv[3])
    thread_counts = [int(t) for t in sys.argv[4].split(",")]
    try:
        import httpx
    except ImportError:  # later SDK releases ship the client under this name
        import httpx2 as httpx

    try:
        import openai
    except ImportError:
        openai = None
    if openai is not None:
        client = openai.OpenAI(api_key="sk-bench-key-0000", base_url=origin + "/v1", max_retries=0,
                               http_client=httpx.Client(verify=ca, trust_env=False))

        def call_openai():
            client.chat.completions.create(model="gpt-4o-mini", max_completion_tokens=16,
                                           messages=[{"role": "user", "content": "Say hello."}])

        for threads in thread_counts:
            run("sdk-openai", call_openai, calls, threads)

    try:
        import anthropic
    except ImportError:
        anthropic = None
    if anthropic is not None:
        client_a = anthropic.Anthropic(api_key="sk-ant-bench-0000", base_url=origin, max_retries=0,
                                       http_client=httpx.Client(verify=ca, trust_env=False))

        def call_anthropic():
            client_a.messages.create(model="claude-sonnet-4-5", max_tokens=16,
                                     messages=[{"role": "user", "content": "Say hello."}])

        for threads in thread_counts:
            run("sdk-anthropic", call_anthropic, calls, threads)


if __name__ == "__main__":
    main()
