/*
 * Each function here returns at once without touching the file system. Those that return a Result
 * fail with one shared "not implemented" error, while the two lookups that return a pointer give
 * null. Callers therefore meet absence in two forms: an error to pass on, or a null pointer to
 * test before use, since a pointer has no way to carry a reason.
 */
#include "core/catalog/catalog/catalog.h"

namespace corvandel::catalog {
namespace {
Error not_ready() { return Error::msg("not implemented"); }
}  // namespace

Result<Catalog> Catalog::scan(const fs::path&, const fs::path&) { return fail(not_ready()); }
const CatalogItem* Catalog::item(std::string_view) const { return nullptr; }
const Location* Catalog::location(std::string_view) const { return nullptr; }
Result<CatalogDocument> Catalog::document(std::string_view) const { return fail(not_ready()); }
Result<void> Catalog::save(std::string_view, std::string_view, const std::optional<std::string>&) const {
  return fail(not_ready());
}
Result<SkillReference> Catalog::reference(std::string_view) const { return fail(not_ready()); }
Result<Destination> destination(const fs::path&, const fs::path&, const CreateInstruction&) { return fail(not_ready()); }
Result<std::string> create(const fs::path&, const fs::path&, const CreateInstruction&) { return fail(not_ready()); }
Result<std::string> read_text(const fs::path&) { return fail(not_ready()); }
Result<SkillMetadata> metadata(std::string_view, std::string_view) { return fail(not_ready()); }
Result<fs::path> regular_path(const fs::path&, const fs::path&, CreateFolders) { return fail(not_ready()); }

}  // namespace corvandel::catalog
