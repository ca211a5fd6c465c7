// Links to the GitHub web site, opened for the machine endpoint's host.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/workspace/github/github.h"
#include "src/external_url/external_url.h"

namespace corvandel::source_control {

inline constexpr std::string_view kGithubWebHost = github::kGithubHost;

// Opens the caller's text unchanged when it is an https link of exactly
// the GitHub web host, without credentials or port; blocks until the
// browser is started. Otherwise the refusal or failure text.
tl::expected<void, std::string> open_github_url(const std::string& text,
                                                const external_url::OpenUri& open = external_url::default_opener());

}  // namespace corvandel::source_control
