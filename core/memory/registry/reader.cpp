#include "core/memory/registry/reader.h"

namespace corvandel::memory::registry::detail {

tl::expected<ToolRecord, std::string> read_record(std::string_view) { return tl::unexpected<std::string>("not yet"); }

}  // namespace corvandel::memory::registry::detail
