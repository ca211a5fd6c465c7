/*
 * Checks the pieces a status report is built from: the badge text, the JSON form, the ordering of
 * evidence and the folding of candidates that share an id. Most inputs are built by hand with
 * sign() and candidate(), so no file is scanned and no server is started. Evidence is compared as
 * whole lists, which makes both the order and the surviving duplicates part of the contract.
 */
#include "core/memory/status/report.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvandel::memory::status {

// GoogleTest finds PrintTo through the namespace of the printed type. Inside the unnamed namespace
// below, that lookup would miss it, and a failed comparison would print raw bytes instead of the
// five fields.
void PrintTo(const Evidence& e, std::ostream* out) {
  *out << "{" << e.cli << ", " << e.scope << ", " << e.path << ", " << e.kind << ", " << e.detail << "}";
}

namespace {

// The shared default detail makes two records equal in that field, so path, kind, cli and scope
// decide how they compare unless a test passes a detail of its own.
Evidence sign(std::string cli, std::string scope, std::string path, std::string kind, std::string detail = "d") {
  return {std::move(cli), std::move(scope), std::move(path), std::move(kind), std::move(detail)};
}

// Leaves known, capture and recall at their defaults and sets the badge to match. A test that
// turns those flags on has to set the badge again, since it is a stored text and does not follow
// the flags.
Candidate candidate(std::string id, std::string name, std::vector<Evidence> evidence) {
  Candidate c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.evidence = std::move(evidence);
  c.badge = badge(false, false);
  return c;
}

TEST(Badge, FollowsCaptureAndRecall) {
  EXPECT_EQ(badge(true, true), "capture+recall");
  EXPECT_EQ(badge(true, false), "capture");
  EXPECT_EQ(badge(false, true), "recall");
  EXPECT_EQ(badge(false, false), "none");
}

// Absence is written in two ways: a candidate without a check note gets "checkNote":null, while a
// report without a bridge line has no "bridge" key at all. Empty lists stay as [].
TEST(ReportJson, WritesKeysInOrderWithNullCheckNoteAndNoAbsentBridge) {
  StatusReport report;
  report.checked = true;
  Candidate known = candidate("claude-mem", "claude-mem", {sign("claude", "user", "~/.claude.json", "mcp", "server")});
  known.known = known.capture = known.recall = true;
  known.badge = badge(true, true);
  known.also_visible_to = {"grok"};
  known.launch = SpawnSpec{"npx", {"-y", "x"}, {{"K", "secret"}}};  // never written
  Candidate unknown = candidate("unknown:notes", "notes", {});
  unknown.tools = {"save", "search"};
  unknown.check_note = "Tool names were read. No tool was called.";
  // Set to true so that a leak would show: the expected text has no key for it, just as it has
  // none for the launch data above.
  unknown.reached_through_url = true;
  report.candidates = {known, unknown};
  report.rule_files = {{"./AGENTS.md", "project"}};
  report.notes = {{"~/.codex/config.toml", std::string(kSkippedInvalid)}};
  report.decision = decide::decide({"claude-mem", "notes"});

  // Stops right before the brace that closes the report. The first comparison adds only that
  // brace, the second puts the bridge key in front of it, which also proves that bridge comes
  // last.
  const std::string head =
      R"({"format":1,"readOnly":true,"checked":true,"candidates":[)"
      R"({"id":"claude-mem","name":"claude-mem","known":true,"capture":true,"recall":true,"badge":"capture+recall",)"
      R"("evidence":[{"cli":"claude","scope":"user","path":"~/.claude.json","kind":"mcp","detail":"server"}],)"
      R"("alsoVisibleTo":["grok"],"tools":[],"checkNote":null},)"
      R"({"id":"unknown:notes","name":"notes","known":false,"capture":false,"recall":false,"badge":"none",)"
      R"("evidence":[],"alsoVisibleTo":[],"tools":["save","search"],)"
      R"("checkNote":"Tool names were read. No tool was called."}],)"
      R"("ruleFiles":[{"path":"./AGENTS.md","scope":"project"}],)"
      R"("notes":[{"path":"~/.codex/config.toml","message":"Skipped. The file is not valid configuration."}],)"
      R"("decision":{"kind":"pick","headline":"More than one memory tool is installed. Choose which one )"
      R"(Corvandel should connect. Rule files stay as they are.","paidTrial":false,"models":[]})";
  EXPECT_EQ(report_json_text(report), head + "}");
  report.bridge = "Memory bridge is off.";
  EXPECT_EQ(report_json_text(report), head + R"(,"bridge":"Memory bridge is off."})");
}

// Only the start of the text is compared, up to the decision's kind; the number of models is then
// checked on the report itself. With no catalogue the decision is the one for zero tools.
TEST(ReportJson, UnavailableCatalogueGivesTheRegistryNoteAndTheOffer) {
  const std::string text = report_json_text(unavailable_report());
  const std::string head = R"({"format":1,"readOnly":true,"checked":false,"candidates":[],"ruleFiles":[],)"
                           R"("notes":[{"path":"registry","message":"The memory registry could not be loaded."}],)"
                           R"("decision":{"kind":"offer-claude-mem",)";
  EXPECT_TRUE(text.starts_with(head)) << text;
  EXPECT_EQ(unavailable_report().decision.models.size(), 4u);
  EXPECT_FALSE(unavailable_report().bridge);
}

TEST(ReportJson, InvalidUtf8InAPathIsReplacedNotThrown) {
  StatusReport report;
  // The byte 0xFF cannot occur in UTF-8, and nlohmann's dump() throws on such input unless told
  // otherwise. The expected bytes EF BF BD are U+FFFD, the replacement character, so one bad path
  // does not cost the user the whole report.
  report.notes = {{"~/bad\xff.json", std::string(kSkippedUnreadable)}};
  EXPECT_NE(report_json_text(report).find("~/bad\xEF\xBF\xBD.json"), std::string::npos);
}

// Scope is not a sort key, so twins apart in scope only keep the order in
// which they were added, and a full duplicate goes only when it lands next
// to its twin.
TEST(OrderEvidence, SortsByPathKindDetailCliAndDropsAdjacentFullDuplicates) {
  std::vector<Evidence> evidence = {
      sign("codex", "user", "~/b", "mcp"),
      sign("claude", "project", "~/a", "mcp"),
      sign("claude", "user", "~/a", "mcp"),
      sign("claude", "project", "~/a", "mcp"),  // its twin is two places back: stays
      sign("machine", "user", "~/a", "hook"),
      sign("claude", "user", "~/ab", "mcp"),
      sign("amp", "user", "~/a", "mcp"),
      sign("codex", "user", "~/b", "mcp"),  // lands next to its twin: goes
      sign("codex", "user", "~/b", "mcp", "other"),
  };
  // Nine records go in and eight come out. The machine record comes first although its cli sorts
  // after claude, because kind is compared before cli and "hook" is less than "mcp". The detail
  // "other" likewise keeps the last codex record behind its "d" twin.
  order_evidence(evidence);
  const std::vector<Evidence> expected = {
      sign("machine", "user", "~/a", "hook"),  sign("amp", "user", "~/a", "mcp"),
      sign("claude", "project", "~/a", "mcp"), sign("claude", "user", "~/a", "mcp"),
      sign("claude", "project", "~/a", "mcp"), sign("claude", "user", "~/ab", "mcp"),
      sign("codex", "user", "~/b", "mcp"),     sign("codex", "user", "~/b", "mcp", "other"),
  };
  EXPECT_EQ(evidence, expected);
}

// The first byte of the accented letter is 0xC3, or 195, against 122 for z. Compared as signed
// char it would be -61 and sort first. The input starts in the wrong order, so a sort that does
// nothing fails too.
TEST(OrderEvidence, ComparesBytesUnsigned) {
  std::vector<Evidence> evidence = {sign("c", "user", "~/\xC3\xA9", "mcp"), sign("c", "user", "~/z", "mcp")};
  order_evidence(evidence);
  EXPECT_EQ(evidence[0].path, "~/z");
}

// The first candidate with an id keeps its place, name and badge; later ones only add what it
// lacks. It has no tools and no note, so both come from the second.
TEST(FoldReclassified, KeepsTheFirstAndGathersEvidenceToolsAndNotes) {
  Candidate first = candidate("gbrain", "GBrain", {sign("claude", "user", "~/b", "mcp")});
  first.known = first.recall = true;
  first.badge = badge(false, true);
  Candidate second = candidate("gbrain", "brain server",
                               {sign("codex", "user", "~/a", "mcp"), sign("claude", "project", "~/b", "mcp")});
  second.tools = {"recall", "remember"};
  second.check_note = "Tool names match GBrain. No tool was called.";
  Candidate other = candidate("mem0", "Mem0", {});
  // By the time this one is folded in, the tools and the note are already filled, so "later" and
  // "later note" must be dropped and not appended. Its evidence is still added.
  Candidate third = candidate("gbrain", "third", {sign("cursor", "user", "~/b", "mcp")});
  third.tools = {"later"};
  third.check_note = "later note";

  const auto folded = fold_reclassified({first, second, other, third});
  ASSERT_EQ(folded.size(), 2u);
  const Candidate& kept = folded[0];
  EXPECT_EQ(kept.name, "GBrain");
  EXPECT_EQ(kept.badge, "recall");
  EXPECT_TRUE(kept.known);
  EXPECT_EQ(kept.tools, (std::vector<std::string>{"recall", "remember"}));
  EXPECT_EQ(kept.check_note, "Tool names match GBrain. No tool was called.");
  // Sorted by path (cli not compared, the sort is stable); the project-scope
  // twin of the first ~/b record goes, records of other CLIs stay.
  const std::vector<Evidence> expected = {sign("codex", "user", "~/a", "mcp"), sign("claude", "user", "~/b", "mcp"),
                                          sign("cursor", "user", "~/b", "mcp")};
  EXPECT_EQ(kept.evidence, expected);
  EXPECT_EQ(folded[1].id, "mem0");
}

// The evidence is given in descending path order on purpose: a sort applied to candidates that
// were not folded would bring ~/a to the front. An empty list gives an empty list.
TEST(FoldReclassified, LeavesDistinctIdsAlone) {
  const auto folded =
      fold_reclassified({candidate("a", "A", {sign("x", "user", "~/b", "mcp"), sign("x", "user", "~/a", "mcp")}),
                         candidate("b", "B", {})});
  ASSERT_EQ(folded.size(), 2u);
  EXPECT_EQ(folded[0].evidence[0].path, "~/b");  // nothing folded, nothing re-sorted
  EXPECT_TRUE(fold_reclassified({}).empty());
}

}  // namespace
}  // namespace corvandel::memory::status
