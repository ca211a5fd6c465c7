// Throughput of redaction on a megabyte of ordinary log text, on a megabyte
// made of near misses of every secret shape, and on megabyte runs of pieces
// that many patterns could start a match in at every position. The mixed
// log is also timed beside `grep -E -i -o` with the same patterns written
// as extended regular expressions (goal: at least 100 MB/s).
#include <sys/resource.h>

#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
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

// The redaction patterns as grep reads them: no verbs, look-arounds or
// lazy repeats, case ignored throughout.
constexpr const char* kGrepPatterns = R"(\bsk-[A-Za-z0-9_-]{16,}\b
\b[a-z0-9]{2,12}sk-[a-z0-9-]{16,}\b
\bgh[pousr]_[A-Za-z0-9]{20,}\b
\bgithub_pat_[A-Za-z0-9_]{20,}\b
\bglpat-[A-Za-z0-9_-]{20,}\b
\bhf_[A-Za-z0-9]{20,}\b
\bdop_v1_[a-fA-F0-9]{32,}\b
\bya29\.[A-Za-z0-9_-]{20,}\b
\b(AKIA|ASIA)[A-Z0-9]{16}\b
\bxox[baprs]-[A-Za-z0-9-]{10,}\b
\bAIza[A-Za-z0-9_-]{30,}\b
\bnpm_[A-Za-z0-9]{20,}\b
\b(sk|rk)_(live|test)_[A-Za-z0-9]{16,}\b
\bsq0(atp|csp)-[A-Za-z0-9_-]{20,}\b
\beyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\b
\b(Bearer|Basic)[[:space:]]+[A-Za-z0-9._~+/-]{8,}=*
-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----
\bcvk_(op|tn|mc)_[0-9a-f]{12}_[0-9a-f]{64}\b
\bxai-[A-Za-z0-9]{20,}\b
\bhttps?://[0-9a-f]{32}(:[0-9a-f]{32})?@[a-z0-9.-]+(:[0-9]+)?/[0-9]+\b
\b[0-9]{8,10}:AA[A-Za-z0-9_-]{33}\b
\bSG\.[A-Za-z0-9_-]{16,32}\.[A-Za-z0-9_-]{16,64}\b
\b1//0[A-Za-z0-9_-]{30,}
\bpdl_(live|sandbox)_[A-Za-z0-9_]{20,}\b
(["']?([a-z0-9]+[_-])*(api[_-]?key|access[_-]?token|auth[_-]?token|refresh[_-]?token|id[_-]?token|token|secret|client[_-]?secret|password|passwd|private[_-]?key|credential|session[_-]?key)([_-][a-z0-9]+)*["']?)[[:space:]]*[:=][[:space:]]*("[^"]*"|'[^']*'|[^[:space:],;}&#]{4,})
(--([a-z0-9]+[_-])*(api[_-]?key|access[_-]?token|auth[_-]?token|refresh[_-]?token|id[_-]?token|token|secret|client[_-]?secret|password|passwd|private[_-]?key|credential|session[_-]?key)([_-][a-z0-9]+)*(=|[[:space:]]+))("[^"]*"|'[^']*'|[^[:space:],;}&#]{4,})
^([[:space:]]*(authorization|proxy-authorization|x-api-key|x-auth-token)[[:space:]]*:[[:space:]]*).+$
^([[:space:]]*(cookie|set-cookie)[[:space:]]*:[[:space:]]*).+$
(\b(authorization|proxy-authorization|x-api-key|x-auth-token)[[:space:]]*:[[:space:]]*)((Bearer|Basic|Token|ApiKey)[[:space:]]+)?[^[:space:]'"\\]+
(\b(cookie|set-cookie)[[:space:]]*:[[:space:]]*)[^'"]+
\b([a-z][a-z0-9+.-]*://)[^[:space:]/:@]+:[^[:space:]/@]+@
([?&](api[_-]?key|access[_-]?token|auth[_-]?token|token|secret|password)=)[^&#[:space:]]+
(//[[:alnum:]_.-]+/:_authToken=)[^[:space:]]+
^[[:space:]]*(export[[:space:]]+)?[A-Z][A-Z0-9_]{2,}=.{8,}[[:space:]]*$
)";

void BM_RedactMixedLogAgainstGrep(benchmark::State& state) {
  using namespace corvandel::bench;
  if (!corvandel::util::which("grep")) {
    state.SkipWithError("grep not installed");
    return;
  }
  const std::string text = mixed_log();
  TempRoot root;
  std::ofstream(root.path / "mixed.log", std::ios::binary) << text;
  std::ofstream(root.path / "patterns.txt", std::ios::binary) << kGrepPatterns;
  auto grep = [&] {
    run_captured(corvandel::util::Command("grep").args(
        {"-E", "-i", "-o", "-f", (root.path / "patterns.txt").string(), (root.path / "mixed.log").string()}));
  };
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    for (int run = 0; run < 9; ++run) {
      ours.push_back(
          cpu_seconds_spent(thread_cpu_seconds, [&] { benchmark::DoNotOptimize(corvandel::redact::redact(text)); }));
      theirs.push_back(cpu_seconds_spent(children_cpu_seconds, grep));
    }
  }
  const double megabytes = static_cast<double>(text.size()) / kMiB;
  record(state, "redact_MBps", megabytes / median(ours));
  record(state, "grep_MBps", megabytes / median(theirs));
  fmt::print("mixed log, CPU time: redact {:.1f} MB/s, grep -E {:.1f} MB/s, ratio {:.1f} (goal >= 100 MB/s), load {:.2f}\n",
             megabytes / median(ours), megabytes / median(theirs), median(theirs) / median(ours), load_average());
}
BENCHMARK(BM_RedactMixedLogAgainstGrep)->Iterations(1)->Unit(benchmark::kMillisecond);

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

// Redaction sits on every byte an agent prints: at least 100 MB/s on the
// mixed log, and no text, however unlucky, slower than grep -E is on it.
const bool redact_summary = corvandel::bench::at_end([] {
  using namespace corvandel::bench;
  const auto ours = figures().find("redact_MBps");
  const auto grep = figures().find("grep_MBps");
  if (ours == figures().end() || grep == figures().end()) return;
  result_bound("redaction, mixed log, CPU time (anchor: grep -E, same patterns)", ours->second, "MB/s", 100, true,
               quantity(grep->second, "MB/s"), fmt::format("{:.1f}x", ours->second / grep->second));
  const double megabytes = static_cast<double>(kMegabyte) / kMiB;
  if (const MeasuredRun* near = measured("BM_RedactNearMisses")) {
    result_at_least("redaction, near misses of every secret (anchor: grep -E on the mixed log)",
                    megabytes / near->cpu_seconds, grep->second, "MB/s", 1);
  }
  const MeasuredRun* slowest = nullptr;
  for (const MeasuredRun& run : measured_runs()) {
    if (run.name.starts_with("BM_RedactAdversarialRun/") && (slowest == nullptr || run.cpu_seconds > slowest->cpu_seconds)) {
      slowest = &run;
    }
  }
  if (slowest != nullptr) {
    result_at_least(fmt::format("redaction, slowest adversarial run ({}) (anchor: grep -E on the mixed log)",
                                slowest->name.substr(slowest->name.find('/') + 1)),
                    megabytes / slowest->cpu_seconds, grep->second, "MB/s", 1);
  }
});

}  // namespace
