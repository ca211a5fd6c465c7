#include "core/connections/config_edit/config_edit.h"

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "core/base/host/host.h"
#include "core/base/util/private_write.h"
#include "core/base/util/text.h"
#include "core/base/util/toml_parse.h"
#include "core/connections/codec/codec.h"
#include "core/setup/config/config.h"
#include "core/setup/config/parse.h"

namespace corvandel::connections::config_edit {

namespace {

using codec::ConfigFormat;
using nlohmann::json;

// Whether the document holds the table as a standard table of its own (not
// an inline table, not an array of tables, not a value); false when it has
// none.
Result<bool> has_standard_table(std::string_view text, const TableChange& change) {
  toml::table document;
  try {
    document = util::parse_toml(text);
  } catch (const toml::parse_error& error) {
    return fail(Error::msg(std::string(error.description()))
                    .context(std::string(change.document) + " is not valid TOML"));
  }
  const toml::node* node = document.get(change.table);
  if (!node) return false;
  const toml::table* table = node->as_table();
  if (!table || table->is_inline()) return fail("[" + std::string(change.table) + "] is not a TOML table");
  return true;
}

// The text with an empty section for the table after everything else.
std::string with_table(std::string_view text, std::string_view table) {
  std::string out(text);
  if (!out.empty() && !out.ends_with('\n')) out += '\n';
  if (!out.empty()) out += '\n';
  return out + "[" + std::string(table) + "]\n";
}

// The file's text as the configuration reads it; a missing file is the
// empty text.
Result<std::string> text_or_empty(const std::filesystem::path& file) {
  auto read = config::files::read_file(file);
  if (!read) return fail(read.error().text());
  return read->value_or(std::string());
}

}  // namespace

Result<std::string> changed_text(std::string_view text, const TableChange& change) {
  if (!change.changes.is_object()) return fail("the changes of [" + std::string(change.table) + "] must be an object");
  std::string current(util::trim_unicode(text).empty() ? std::string_view() : text);
  if (!TRY(has_standard_table(current, change))) current = with_table(current, change.table);
  json before = TRY(codec::parse(ConfigFormat::Toml, current));
  json after = before;
  after[std::string(change.table)].merge_patch(change.changes);
  return codec::edit(ConfigFormat::Toml, current, before, after);
}

Result<std::string> checked_text(const std::filesystem::path& path, std::string_view text, const TableChange& change) {
  std::string changed = TRY(changed_text(text, change));
  auto parsed = config::parse::parse_file(path, changed, false);
  if (!parsed) {
    std::string message;
    for (const auto& issue : parsed.error()) message += (message.empty() ? "" : "; ") + issue.text();
    return fail(std::move(message));
  }
  return changed;
}

Result<util::UniqueFd> lock(const std::filesystem::path& path) { return host::lock_beside(path); }

Result<void> save(const std::filesystem::path& path, const TableChange& change) {
  const util::UniqueFd turn = TRY(lock(path));
  const std::string text = TRY(text_or_empty(path));
  const std::string changed = TRY(checked_text(path, text, change));
  return util::atomic_write_private(path, changed);
}

}  // namespace corvandel::connections::config_edit
