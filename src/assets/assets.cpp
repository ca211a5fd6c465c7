/*
 * Answers the front end's requests from the embedded file table. A request path is normalised,
 * tried against a short list of keys, and the first file that decompresses is returned; an HTML
 * page also gets the policy extended with the script hashes. scheme_handler wraps this as a
 * response and turns a failure into a 404. The table is constant and nothing is cached, so each
 * request decompresses its file anew.
 */
#include "src/assets/assets.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include <brotli/decode.h>

#include "core/base/obs/log.h"
#include "core/base/util/text.h"
#include "src/assets/assets_internal.h"
#include "src/assets/embedded.h"

namespace corvandel::assets {
namespace {

const EmbeddedFile* find(std::string_view key) {
  // The binary search relies on the table being sorted by key. It yields the first key not less
  // than the wanted one, so equality is still checked below.
  auto files = embedded_files();
  auto found = std::lower_bound(files.begin(), files.end(), key,
                                [](const EmbeddedFile& file, std::string_view wanted) { return file.key < wanted; });
  return found != files.end() && found->key == key ? &*found : nullptr;
}

std::optional<std::string> decompress(const EmbeddedFile& file) {
  std::string bytes(file.size, '\0');
  // Goes in as the buffer's capacity and comes out as the bytes written. Too long a stream fails
  // in the decoder; too short a one is caught by the size comparison.
  std::size_t decoded = bytes.size();
  BrotliDecoderResult result =
      BrotliDecoderDecompress(file.stream.size(), reinterpret_cast<const std::uint8_t*>(file.stream.data()), &decoded,
                              reinterpret_cast<std::uint8_t*>(bytes.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.size) return std::nullopt;
  return bytes;
}

// The file path a request names: one trailing "/" and one leading "/"
// dropped, percent-decoded; the bare origin names "index.html".
std::string file_path_of(std::string_view request_path) {
  // Dropped before decoding, so an encoded slash at the end is kept. "/docs/" ends up as "docs",
  // and "/" becomes empty and names the index page.
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = util::lossy_utf8(util::percent_decode(request_path));
  if (path.empty()) return "index.html";
  if (path.starts_with('/')) path.erase(0, 1);
  return path;
}

void log_fallback(const std::string& missing, const std::string& tried) {
  obs::log::logger().write(
      obs::log::Event(obs::log::Level::Debug, "assets", "fallback").message(missing + " not found, trying " + tried));
}

}  // namespace

std::optional<std::string> get(std::string_view key) {
  const EmbeddedFile* file = find(key);
  if (file == nullptr) return std::nullopt;
  return decompress(*file);
}

std::vector<std::string> page_hashes(std::string_view) {
  auto hashes = script_hashes();
  return {hashes.begin(), hashes.end()};
}

Policy page_policy(Policy policy, const std::vector<std::string>& hashes) {
  // Without hashes no script-src is created, so default-src goes on governing scripts.
  if (hashes.empty()) return policy;
  auto script = std::find_if(policy.begin(), policy.end(), [](const Directive& d) { return d.name == "script-src"; });
  // insert returns the new element's position; the old iterator is invalid once the vector grows.
  if (script == policy.end()) script = policy.insert(policy.end(), Directive{"script-src", {}});
  // A script-src replaces default-src for scripts, so 'self' must be repeated or it would be lost.
  if (std::find(script->sources.begin(), script->sources.end(), "'self'") == script->sources.end()) {
    script->sources.insert(script->sources.begin(), "'self'");
  }
  script->sources.insert(script->sources.end(), hashes.begin(), hashes.end());
  return policy;
}

Result<Served> serve(std::string_view request_path, const Policy& policy) {
  std::string path = file_path_of(request_path);
  // "settings" tries "/settings", "/settings.html", "/settings/index.html" and "/index.html", in
  // that order.
  const std::array<std::string, 4> candidates = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                                 "/index.html"};
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0) log_fallback(path, candidates[i]);
    const EmbeddedFile* file = find(candidates[i]);
    if (file == nullptr) continue;
    std::optional<std::string> body = decompress(*file);
    if (!body) continue;
    Served served{std::string(file->key), std::string(file->content_type), std::move(*body), std::nullopt};
    // Judged by the key that answered, not the requested path: "settings" answered by
    // "/index.html" still gets a policy.
    if (served.key.ends_with(".html")) {
      served.policy = policy_text(page_policy(policy, page_hashes(served.key)));
    }
    return served;
  }
  return fail("asset not found: " + path);
}

shell::SchemeHandler scheme_handler(Policy policy, std::function<void(std::string_view)> log) {
  return [policy = std::move(policy), log = std::move(log)](const shell::SchemeRequest& request) {
    shell::SchemeResponse response;
    auto served = serve(request.path, policy);
    if (!served) {
      if (log) log("Failed to serve " + request.uri + ": " + served.error().message());
      response.status = 404;
      response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
      response.body = served.error().message();
      return response;
    }
    response.headers.emplace_back("Content-Type", std::move(served->content_type));
    if (served->policy) response.headers.emplace_back("Content-Security-Policy", std::move(*served->policy));
    response.body = std::move(served->body);
    return response;
  };
}

}  // namespace corvandel::assets
