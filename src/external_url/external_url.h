// Web links from the front end, checked before the user's browser opens
// them: only plain http and https links to a named host, without
// credentials.
//
//   external_url::register_open_external_url(table);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/base/util/error.h"
#include "src/shell/commands.h"

namespace corvandel::external_url {

// A URL as the parser reads it. The scheme is in lower case, and so is the
// host of an http or https link; a port equal to the scheme's default
// counts as none.
struct WebLink {
  std::string scheme;
  std::string username;
  std::optional<std::string> password;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  // The link written out again in the parser's normalised form.
  std::string text;
};

// Reads an absolute URL; a refusal is the parser's own text.
tl::expected<WebLink, std::string> parse_url(std::string_view text);

// Hands an address to the desktop's default application for its scheme.
using OpenUri = std::function<Result<void>(const std::string& uri)>;
// The desktop's own way (GIO).
OpenUri default_opener();

// open_external_url {url}: null, or the refusal or failure text.
void register_open_external_url(shell::CommandTable& table, OpenUri open = default_opener());

}  // namespace corvandel::external_url
