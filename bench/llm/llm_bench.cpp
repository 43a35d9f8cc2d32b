// LLM client benchmark, one run.
//
//   llm_bench hash
//     microseconds per completion_request_hash of a 20-message, 5-tool request
//   llm_bench calls --url ORIGIN --ca FILE [--wire openai|anthropic] [--calls N] [--threads 1,8]
//     calls through the OpenAI-compatible client (ORIGIN/v1/chat/completions)
//     or the Anthropic client (ORIGIN/v1/messages) against a server with a
//     fixed answer: calls/s, p50 and p99 per thread count, and the TLS
//     handshake time of one fresh connection
//
// Result lines start with "RESULT" so run_llm_bench.sh can compute ratios.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "json/json_reader.hpp"
#include "llm/lib/canonical.hpp"
#include "llm/claude/anthropic_client.hpp"
#include "llm/openai/openai_client.hpp"

using namespace dz;
using namespace dz::llm;
using Clock = std::chrono::steady_clock;

namespace {

CompletionRequest big_request() {
  CompletionRequest r;
  r.messages.push_back(CompletionMessage::system("You are a careful research agent. Cite sources and be brief."));
  for (int i = 0; i < 19; ++i) {
    const std::string n = std::to_string(i);
    if (i % 3 == 0) {
      r.messages.push_back(CompletionMessage::user("Question " + n + ": what changed in release " + n + "?"));
    } else if (i % 3 == 1) {
      auto args = json::json_from_str(R"({"query":"release notes )" + n + R"(","limit":5,"filters":{"lang":"en"}})");
      r.messages.push_back(CompletionMessage::assistant("", {ToolCall{"call_" + n, "search", std::move(*args)}}));
    } else {
      r.messages.push_back(CompletionMessage::tool("call_" + n, std::string(300, 'r'), false));
    }
  }
  for (const char* name : {"search", "fetch", "summarize", "remember", "calculate"}) {
    auto schema = json::json_from_str(
        R"({"type":"object","properties":{"query":{"type":"string"},"limit":{"type":"integer"}},"required":["query"]})");
    r.tools.push_back(ToolSpec{name, std::string("Tool ") + name + " over the corpus", std::move(*schema)});
  }
  r.temperature = 0.2f;
  r.max_tokens = 1024;
  r.seed = 7;
  return r;
}

void bench_hash() {
  const CompletionRequest r = big_request();
  const int warm = 2000, runs = 20000;
  std::string sink;
  for (int i = 0; i < warm; ++i) sink = completion_request_hash("gpt-5", r);
  const auto t0 = Clock::now();
  for (int i = 0; i < runs; ++i) sink = completion_request_hash("gpt-5", r);
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / runs;
  std::printf("canonical text %zu bytes\n", completion_request_canonical(r).size());
  std::printf("RESULT hash us_per_call=%.3f (%s)\n", us, sink.substr(0, 8).c_str());
}

// Full TLS handshake time of a connection without a session to resume
// (median of a few).
double handshake_ms(const std::string& url, const std::string& ca) {
  std::vector<double> times;
  for (int i = 0; i < 9; ++i) {
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    if (curl_easy_perform(h) == CURLE_OK) {
      curl_off_t connect = 0, app = 0;
      curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect);
      curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &app);
      times.push_back(static_cast<double>(app - connect) / 1000.0);
    }
    curl_easy_cleanup(h);
  }
  if (times.empty()) return -1;
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

SharedLlmClient make_client(const std::string& wire, const std::string& base, const std::string& ca) {
  Result<SharedLlmClient, std::string> client = fail(std::string("unknown wire ") + wire);
  if (wire == "openai") {
    OpenAiSettings s;
    s.model = "gpt-4o-mini";
    s.base_url = base + "/v1";
    s.api_key = SecretText("sk-bench-key-0000");
    s.max_tokens_field = "max_completion_tokens";
    s.provider = "openai";
    s.structured_outputs = true;
    s.price_usage = true;
    auto c = OpenAiClient::create(std::move(s), HttpAgent(120, ca));
    if (c) client = SharedLlmClient(*c); else client = fail(c.error());
  } else if (wire == "anthropic") {
    auto c = AnthropicClient::create("claude-sonnet-4-5", SecretText("sk-ant-bench-0000"), base + "/v1/messages",
                                     HttpAgent(120, ca));
    if (c) client = SharedLlmClient(*c); else client = fail(c.error());
  }
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().c_str());
    std::exit(1);
  }
  return *client;
}

void bench_calls(const std::string& wire, const std::string& base, const std::string& ca, int calls,
                 const std::vector<int>& thread_counts) {
  const SharedLlmClient client = make_client(wire, base, ca);
  CompletionRequest r;
  r.messages.push_back(CompletionMessage::user("Say hello."));
  r.max_tokens = 16;
  // Warm-up: name resolution, the CA file, first handshakes.
  for (int i = 0; i < 20; ++i) (void)client->complete(r);

  std::printf("full tls handshake p50 %.3f ms (the client opens a connection per call, resuming the agent's TLS sessions)\n",
              handshake_ms(base, ca));
  for (int threads : thread_counts) {
    std::vector<std::vector<double>> lat(threads);
    std::atomic<int> failures{0};
    const int per_thread = std::max(1, calls / threads);
    const auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        lat[t].reserve(per_thread);
        for (int i = 0; i < per_thread; ++i) {
          const auto c0 = Clock::now();
          if (!client->complete(r)) ++failures;
          lat[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - c0).count());
        }
      });
    }
    for (auto& th : pool) th.join();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    const double p50 = all[all.size() / 2], p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    std::printf("RESULT ours-%s threads=%d calls_per_s=%.1f p50_us=%.0f p99_us=%.0f failures=%d\n", wire.c_str(), threads,
                static_cast<double>(all.size()) / secs, p50, p99, failures.load());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "hash") == 0) {
    bench_hash();
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "calls") == 0) {
    std::string url, ca, wire = "openai";
    int calls = 2000;
    std::vector<int> threads = {1, 8};
    for (int i = 2; i + 1 < argc; i += 2) {
      std::string flag = argv[i], value = argv[i + 1];
      if (flag == "--url") url = value;
      else if (flag == "--ca") ca = value;
      else if (flag == "--wire") wire = value;
      else if (flag == "--calls") calls = std::atoi(value.c_str());
      else if (flag == "--threads") {
        threads.clear();
        for (size_t p = 0; p <= value.size();) {
          size_t q = value.find(',', p);
          if (q == std::string::npos) q = value.size();
          threads.push_back(std::atoi(value.substr(p, q - p).c_str()));
          p = q + 1;
        }
      }
    }
    if (url.empty() || ca.empty()) {
      std::fprintf(stderr, "llm_bench calls --url ORIGIN --ca FILE [--wire openai|anthropic] [--calls N] [--threads 1,8]\n");
      return 2;
    }
    bench_calls(wire, url, ca, calls, threads);
    return 0;
  }
  std::fprintf(stderr, "usage: llm_bench hash | llm_bench calls --url ORIGIN --ca FILE [--wire openai|anthropic]\n");
  return 2;
}
