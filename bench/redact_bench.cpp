// Throughput of redaction on a megabyte of ordinary log text, on a megabyte
// made of near misses of every secret shape, and on megabyte runs of pieces
// that many patterns could start a match in at every position.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/base/redact/redact.h"

namespace {

constexpr size_t kMegabyte = 1 << 20;

std::string fill(const std::vector<std::string>& lines) {
  std::string text;
  for (size_t i = 0; text.size() < kMegabyte; ++i) text += lines[i % lines.size()];
  text.resize(kMegabyte);
  return text;
}

std::string mixed_log() {
  return fill({
      "2025-01-02T03:04:05.678Z INFO  scheduler job_started job_id=4f1c repo=acme/web provider=local\n",
      "Compiling corvandel v0.1.0 (/home/dev/src/corvandel) in 3.2s, 14 warnings\n",
      "GET /api/v1/projects?page=2&limit=50 200 12ms user_agent=\"curl/8.4\"\n",
      "error[E0599]: no method named `frobnicate` found for struct `Widget` in the current scope\n",
      "  --> src/widget.rs:42:17 | let total = items.iter().map(|i| i.price).sum::<u64>();\n",
      "export PATH=/usr/local/bin:/usr/bin:/bin\n",
      "Authorization: Bearer sk-proj-abcdefghijklmnopqrstuvwx123456\n",
      "git clone https://github.com/acme/web.git && cd web && npm ci --no-audit\n",
      "password=hunter22 token: 'abc123xyz' --api-key sk_test_abcdefghijklmnop\n",
      "{\"level\":\"warn\",\"msg\":\"retrying\",\"attempt\":3,\"backoff_ms\":250,\"host\":\"db-1.internal\"}\n",
  });
}

std::string near_misses() {
  return fill({
      "sk-short ghp_abc github_pat_x glpat- hf_1 dop_v1_abc ya29. AKIA123 xoxb- AIza npm_ sk_live_x sq0atp- ",
      "eyJhbGci.eyJ.x -----BEGIN RSA PRIVATE KEY----- cvk_op_123 xai-1 https://abc@x/1 12345678:AB SG.a.b ",
      "1//0x pdl_live_ a_b_c_d_e_f_g_h_i_j_k_l_m_n_o_p_q_r_s_t_u_v_w_x_y_z token tokens= credentials=abc ",
      "--token --api-key Bearer x Authorization Cookie ?token &secret //x/:_auth u:p@ http://a.b.c.d.e.f ",
      "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef MY_VAR=short\n",
  });
}

void run(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(corvandel::redact::redact(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_RedactMixedLog(benchmark::State& state) {
  static const std::string text = mixed_log();
  run(state, text);
}
BENCHMARK(BM_RedactMixedLog)->Unit(benchmark::kMillisecond);

void BM_RedactNearMisses(benchmark::State& state) {
  static const std::string text = near_misses();
  run(state, text);
}
BENCHMARK(BM_RedactNearMisses)->Unit(benchmark::kMillisecond);

const std::vector<std::string>& adversarial_pieces() {
  static const std::vector<std::string> pieces = {
      "0123456789abcdef", "a_", "xtoken_", "--token_", "eyJ-", "a.", "\n", " \t",
      "-----BEGIN RSA PRIVATE KEY-----\n", "token=\"", "http://a:",
      "sk-short ghp_abc AKIA123 xoxb- eyJabc. password= Bearer x token: glpat- Cookie: ?token= //x/:_authToken= \n",
  };
  return pieces;
}

void BM_RedactAdversarialRun(benchmark::State& state) {
  const std::string& piece = adversarial_pieces().at(static_cast<size_t>(state.range(0)));
  const std::string text = fill({piece});
  run(state, text);
}
BENCHMARK(BM_RedactAdversarialRun)->DenseRange(0, 11)->Unit(benchmark::kMillisecond);

}  // namespace
