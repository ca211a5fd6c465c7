#include "core/spend/pricing/pricing.h"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/base/util/json_read.h"
#include "core/base/util/text.h"
#include "core/base/util/time.h"
#include "core/spend/pricing/document.h"

namespace corvandel::pricing {

namespace {

// A calendar day written "YYYY-MM-DD".
Result<std::string> read_day(const nlohmann::json& value) {
  std::string day = TRY(util::read_json_value<std::string>(value));
  if (!util::parse_rfc3339(day + "T00:00:00Z")) {
    return fail(util::json_invalid_value(value, "a date written YYYY-MM-DD"));
  }
  return day;
}

// Every field is required; other keys (the document's notes) are ignored.
Result<Row> read_row(const nlohmann::json& value) {
  auto r = TRY(util::ObjectReader::open(value, "struct Row"));
  Row row;
  row.model = TRY(r.required<std::string>("model"));
  row.input = TRY(r.required<double>("input"));
  row.output = TRY(r.required<double>("output"));
  row.cache_read = TRY(r.required<double>("cache_read"));
  row.source = TRY(r.required<std::string>("source"));
  row.as_of = TRY(r.required("as_of", read_day));
  return row;
}

Result<std::vector<Row>> parse_rows(std::string_view document) {
  auto value = TRY(util::parse_strict(document));
  auto r = TRY(util::ObjectReader::open(value, "struct Table"));
  return r.required("rows", util::array_of(read_row));
}

// The document is part of the program: one that does not parse is a build
// fault, so the process stops at first use.
std::vector<Row> must_parse_rows() {
  auto parsed = parse_rows(prices_json());
  if (!parsed) {
    std::fprintf(stderr, "built-in price table is invalid: %s\n", parsed.error().full_message().c_str());
    std::abort();
  }
  return std::move(*parsed);
}

}  // namespace

const std::vector<Row>& rows() {
  static const std::vector<Row> parsed = must_parse_rows();
  return parsed;
}

const Row* find(std::string_view model_name) {
  const std::string lowered = util::ascii_lower(model_name);
  for (const Row& row : rows()) {
    if (lowered.find(row.model) != std::string::npos) return &row;
  }
  return nullptr;
}

}  // namespace corvandel::pricing
