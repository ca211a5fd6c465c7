/*
 * Turns bundled TOML texts into one catalogue and finds tools in it. load_records parses and
 * validates each text in order and then compares ids across the list; tools() runs that through a
 * static OnceCatalogue, and find scans the records linearly.
 */
#include "core/memory/registry/load.h"

#include <algorithm>
#include <set>

#include "core/memory/registry/load_internal.h"

namespace corvandel::memory::load {
namespace detail {

Result<Catalogue> load_records(std::span<const BundledRecord> records) {
  Catalogue catalogue;
  catalogue.reserve(records.size());
  for (const auto& record : records) catalogue.push_back(TRY(registry::parse_tool(record.file, record.text)));
  // The views point into the catalogue's own strings, so it must stay unchanged while ids is in
  // use. Equal ids collapse: eight records with one repeat leave seven.
  std::set<std::string_view> ids;
  for (const auto& record : catalogue) ids.insert(record.id);
  if (ids.size() < catalogue.size()) {
    return fail(registry::RegistryError{"registry", "two tools share an id"}.to_error());
  }
  return catalogue;
}

const Result<Catalogue>& OnceCatalogue::get() {
  std::call_once(once_, [this] { result_.emplace(loader_()); });
  return *result_;
}

}  // namespace detail

Result<Catalogue> load_bundled() { return detail::load_records(detail::bundled_records()); }

const Result<Catalogue>& tools() {
  static detail::OnceCatalogue loaded(load_bundled);
  return loaded.get();
}

const registry::ToolRecord* find(const Catalogue& catalogue, std::string_view id) {
  auto found = std::find_if(catalogue.begin(), catalogue.end(), [&](const auto& record) { return record.id == id; });
  return found == catalogue.end() ? nullptr : &*found;
}

}  // namespace corvandel::memory::load
