// Internal to the preview module (and its tests): answering one request of
// the preview scheme.
#pragma once

#include "src/preview/preview.h"

namespace corvandel::preview {

// 200 with the resource, or 404 with a page that names the path and why
// nothing is there.
shell::SchemeResponse handle_request(const PreviewState& state, const shell::SchemeRequest& request);

}  // namespace corvandel::preview
