/*
 * Converts catalogue types to JSON and reads creation requests back. The to_json overloads are
 * found by nlohmann::json through the argument's namespace, so an inventory or document converts
 * its nested items through the CatalogItem overload. Requests come in as text or parsed JSON, and
 * either an object with named keys or an array of five strings is accepted.
 */
#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/base/util/json_read.h"
#include "core/catalog/catalog/catalog.h"

namespace corvandel::catalog {
namespace {

constexpr std::string_view kCreateRecord = "struct CreateInstruction";

// An absent text becomes null, so the key is still present in the output.
nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

// The strings are taken by position, in the member order of CreateInstruction; changing that order
// changes this form's meaning.
Result<CreateInstruction> read_array_form(const nlohmann::json& value) {
  // Checked before the indexing below. Four elements give "invalid length 4, expected struct
  // CreateInstruction with 5 elements".
  if (value.size() != 5) {
    return fail(fmt::format("invalid length {}, expected {} with 5 elements", value.size(), kCreateRecord));
  }
  auto texts = TRY(util::read_json_value<std::vector<std::string>>(value));
  return CreateInstruction{std::move(texts[0]), std::move(texts[1]), std::move(texts[2]), std::move(texts[3]),
                           std::move(texts[4])};
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output.
void to_json(nlohmann::ordered_json& out, const CatalogItem& item) {
  out = nlohmann::ordered_json::object();
  out["id"] = item.id;
  out["kind"] = item.kind;
  out["name"] = item.name;
  out["description"] = item.description;
  out["path"] = item.path;
  out["scope"] = item.scope;
  out["origin"] = item.origin;
  out["providers"] = item.providers;
  out["compatibility"] = item.compatibility;
  out["diagnostic"] = optional_text(item.diagnostic);
  out["readOnly"] = optional_text(item.read_only);
  out["duplicate"] = item.duplicate;
}

void to_json(nlohmann::ordered_json& out, const Inventory& inventory) {
  out = nlohmann::ordered_json::object();
  out["items"] = inventory.items;
  out["warnings"] = inventory.warnings;
}

void to_json(nlohmann::ordered_json& out, const CatalogDocument& document) {
  out = nlohmann::ordered_json::object();
  out["item"] = document.item;
  out["content"] = document.content;
  out["resources"] = document.resources;
  out["resourcesTruncated"] = document.resources_truncated;
}

void to_json(nlohmann::ordered_json& out, const CreateInstruction& request) {
  out = nlohmann::ordered_json::object();
  out["kind"] = request.kind;
  out["provider"] = request.provider;
  out["scope"] = request.scope;
  out["name"] = request.name;
  out["content"] = request.content;
}

Result<CreateInstruction> read_create_instruction(const nlohmann::json& value) {
  if (value.is_array()) return read_array_form(value);
  auto reader = TRY(util::ObjectReader::open(value, kCreateRecord));
  CreateInstruction request;
  // The first key that fails to read ends the function, so a request with several faults reports
  // the earliest in this order.
  request.kind = TRY(reader.required<std::string>("kind"));
  request.provider = TRY(reader.required<std::string>("provider"));
  request.scope = TRY(reader.required<std::string>("scope"));
  request.name = TRY(reader.required<std::string>("name"));
  request.content = TRY(reader.required<std::string>("content"));
  TRY(reader.finish_deny_unknown());
  return request;
}

// Malformed JSON fails in the first step and a wrong shape in the second.
Result<CreateInstruction> parse_create_instruction(std::string_view text) {
  const nlohmann::json value = TRY(util::parse_strict(text));
  return read_create_instruction(value);
}

}  // namespace corvandel::catalog
