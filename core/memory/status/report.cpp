/*
 * Orders and merges the evidence of memory tools and writes the finished status report as JSON.
 * Two passes tidy evidence, each a stable sort followed by dropping equal neighbours:
 * order_evidence() works on a plain list, while fold_reclassified() merges candidates sharing an
 * id through fold_into(). The JSON side is one small function per record, with list_json()
 * applying them to the report's lists. ordered_json keeps insertion order, so the order of
 * assignments is the order of keys.
 */
#include "core/memory/status/report.h"

#include <algorithm>
#include <tuple>

#include <nlohmann/json.hpp>

#include "core/base/util/json_write.h"

namespace corvandel::memory::status {
namespace {

using nlohmann::ordered_json;

// std::string compares as unsigned bytes (char_traits), which is the order wanted.
bool before_in_discovery_order(const Evidence& a, const Evidence& b) {
  return std::tie(a.path, a.kind, a.detail, a.cli) < std::tie(b.path, b.kind, b.detail, b.cli);
}

bool before_in_fold_order(const Evidence& a, const Evidence& b) {
  // Leaves out cli, so records differing only there or in scope keep the order they were gathered
  // in, the kept candidate's first.
  return std::tie(a.path, a.kind, a.detail) < std::tie(b.path, b.kind, b.detail);
}

bool same_but_scope(const Evidence& a, const Evidence& b) {
  return std::tie(a.path, a.kind, a.detail, a.cli) == std::tie(b.path, b.kind, b.detail, b.cli);
}

void fold_into(Candidate& kept, Candidate&& visited) {
  // Appended behind the kept evidence: with the stable sort below, the kept candidate's record
  // comes first among equal keys, and unique() keeps the first of a run. A kept "user" record thus
  // outlasts an adjacent "project" twin from the visited candidate.
  kept.evidence.insert(kept.evidence.end(), std::make_move_iterator(visited.evidence.begin()),
                       std::make_move_iterator(visited.evidence.end()));
  // Tools and note are taken separately, so they can come from different candidates.
  if (kept.tools.empty()) kept.tools = std::move(visited.tools);
  if (!kept.check_note) kept.check_note = std::move(visited.check_note);
  std::stable_sort(kept.evidence.begin(), kept.evidence.end(), before_in_fold_order);
  kept.evidence.erase(std::unique(kept.evidence.begin(), kept.evidence.end(), same_but_scope), kept.evidence.end());
}

ordered_json texts_json(const std::vector<std::string>& texts) {
  auto out = ordered_json::array();
  for (const auto& text : texts) out.push_back(text);
  return out;
}

ordered_json evidence_json(const Evidence& evidence) {
  ordered_json out;
  out["cli"] = evidence.cli;
  out["scope"] = evidence.scope;
  out["path"] = evidence.path;
  out["kind"] = evidence.kind;
  out["detail"] = evidence.detail;
  return out;
}

ordered_json candidate_json(const Candidate& candidate) {
  ordered_json out;
  out["id"] = candidate.id;
  out["name"] = candidate.name;
  out["known"] = candidate.known;
  out["capture"] = candidate.capture;
  out["recall"] = candidate.recall;
  out["badge"] = candidate.badge;
  auto evidence = ordered_json::array();
  for (const auto& item : candidate.evidence) evidence.push_back(evidence_json(item));
  out["evidence"] = std::move(evidence);
  out["alsoVisibleTo"] = texts_json(candidate.also_visible_to);
  out["tools"] = texts_json(candidate.tools);
  out["checkNote"] = util::or_null(candidate.check_note);
  return out;
}

ordered_json rule_file_json(const RuleFile& file) {
  ordered_json out;
  out["path"] = file.path;
  out["scope"] = file.scope;
  return out;
}

ordered_json note_json(const ScanNote& note) {
  ordered_json out;
  out["path"] = note.path;
  out["message"] = note.message;
  return out;
}

template <class T, class Render>
ordered_json list_json(const std::vector<T>& items, Render render) {
  auto out = ordered_json::array();
  for (const auto& item : items) out.push_back(render(item));
  return out;
}

}  // namespace

std::string badge(bool capture, bool recall) {
  if (capture && recall) return "capture+recall";
  if (capture) return "capture";
  if (recall) return "recall";
  return "none";
}

StatusReport unavailable_report() {
  StatusReport report;
  // Stays false even if a check was asked for, as no candidate was examined.
  report.checked = false;
  report.notes.push_back({"registry", std::string(kRegistryUnavailable)});
  report.decision = decide::decide({});
  return report;
}

void order_evidence(std::vector<Evidence>& evidence) {
  std::stable_sort(evidence.begin(), evidence.end(), before_in_discovery_order);
  // Compares all five fields, unlike the fold, so records differing only in scope both stay.
  evidence.erase(std::unique(evidence.begin(), evidence.end()), evidence.end());
}

std::vector<Candidate> fold_reclassified(std::vector<Candidate> candidates) {
  std::vector<Candidate> folded;
  for (auto& visited : candidates) {
    // The linear search keeps first-seen order: ids a, b, a fold to a, b, with the third candidate
    // merged into the first.
    auto kept = std::find_if(folded.begin(), folded.end(), [&](const Candidate& c) { return c.id == visited.id; });
    if (kept == folded.end()) {
      folded.push_back(std::move(visited));
    } else {
      fold_into(*kept, std::move(visited));
    }
  }
  return folded;
}

ordered_json report_json(const StatusReport& report) {
  ordered_json out;
  out["format"] = report.format;
  out["readOnly"] = report.read_only;
  out["checked"] = report.checked;
  out["candidates"] = list_json(report.candidates, candidate_json);
  out["ruleFiles"] = list_json(report.rule_files, rule_file_json);
  out["notes"] = list_json(report.notes, note_json);
  out["decision"] = decide::decision_json(report.decision);
  if (report.bridge) out["bridge"] = *report.bridge;
  return out;
}

std::string report_json_text(const StatusReport& report) {
  return report_json(report).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace corvandel::memory::status
