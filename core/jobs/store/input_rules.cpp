/*
 * Decides whether the texts that identify a job, its tenant, owner, repository, keys and evidence
 * may enter the store. Each check stands alone and returns either success or a fixed message that
 * does not repeat the input. Lengths are counted in bytes, which equals characters for anything
 * the ASCII rules accept.
 */
#include "core/jobs/store/input_rules.h"

#include <algorithm>
#include <string>

namespace corvandel::jobs::store {
namespace {

// Space and DEL fall outside the range. Bytes of non-ASCII text fail whether char is signed
// (negative) or unsigned (above 0x7e).
bool is_visible_ascii(char c) { return c >= 0x21 && c <= 0x7e; }
bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

bool all_of(std::string_view text, bool (*rule)(char)) { return std::all_of(text.begin(), text.end(), rule); }

// The empty test is needed because all_of is true for an empty text.
bool is_repository_part(std::string_view part) { return !part.empty() && part.size() <= 100 && all_of(part, is_name_char); }

}  // namespace

Result<void> check_tenant_id(std::string_view tenant_id) {
  // The first character has the stricter rule: "a-" passes and "-a" does not. The empty test must
  // stay ahead of front().
  const bool ok = !tenant_id.empty() && tenant_id.size() <= 64 && is_lower_or_digit(tenant_id.front()) &&
                  all_of(tenant_id, [](char c) { return is_lower_or_digit(c) || c == '.' || c == '_' || c == '-'; });
  if (!ok) return fail(std::string("Tenant ID") + " must be 1–64 lowercase letters, digits, dots, underscores or hyphens");
  return {};
}

Result<void> check_owner(std::string_view owner) {
  if (owner.empty() || owner.size() > 128 || !all_of(owner, is_visible_ascii)) {
    return fail("Owner must be 1–128 visible ASCII characters");
  }
  return {};
}

Result<void> check_repository(std::string_view repository) {
  // Split at the first slash only. "a/b/c" leaves "b/c" as the name, and its slash is not a name
  // character, so it is refused.
  const auto slash = repository.find('/');
  const bool ok = slash != std::string_view::npos && is_repository_part(repository.substr(0, slash)) &&
                  is_repository_part(repository.substr(slash + 1)) && repository.substr(slash + 1) != "." &&
                  repository.substr(slash + 1) != "..";
  if (!ok) return fail("Repository must be owner/name");
  return {};
}

Result<void> check_idempotency_key(std::string_view key) {
  if (key.empty() || key.size() > 200 || !all_of(key, is_visible_ascii)) {
    return fail("Idempotency key must be 1–200 visible ASCII characters");
  }
  return {};
}

Result<void> check_evidence_ref(std::string_view evidence_ref) {
  bool ok = !evidence_ref.empty() && evidence_ref.front() != '/';
  std::size_t start = 0;
  bool first = true;
  while (ok && start <= evidence_ref.size()) {
    // Without a further slash, find gives npos and min turns it into the text's length, so the
    // last component is still checked and start then passes the end. "a/./b" is accepted, while
    // "a/../b" fails at its second component.
    const auto end = std::min(evidence_ref.find('/', start), evidence_ref.size());
    const std::string_view component = evidence_ref.substr(start, end - start);
    // Empty and inner "." components are no step at all; a leading "." or
    // any ".." is one the home cannot contain.
    if (component == ".." || (first && component == ".")) ok = false;
    first = false;
    start = end + 1;
  }
  if (!ok) return fail("Evidence ref must stay inside $CORVANDEL_HOME");
  return {};
}

bool is_well_formed_job_id(std::string_view job_id) {
  // The bounds allow 12 to 32 hexadecimal digits after the 4-character prefix; the ids made by
  // new_job_id are 36 long, the upper limit.
  return job_id.size() >= 16 && job_id.size() <= 36 && job_id.starts_with("job-") &&
         all_of(job_id.substr(4), is_lower_hex);
}

}  // namespace corvandel::jobs::store
