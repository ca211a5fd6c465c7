// Reading what `gh api --include` prints: one or more header blocks (a
// redirect adds one), then the body.
#include <string>

#include "core/automation/github_trigger/poll.h"
#include "core/base/util/text.h"

namespace corvandel::automations::github_trigger {

namespace {

constexpr std::size_t kShortestBlock = 5;
constexpr std::size_t kLongestBlock = 64 * 1024;

std::string without_carriage_returns(std::string_view output) {
  std::string text;
  text.reserve(output.size());
  // Copied in runs between the pairs: a page of items is ~100 KB.
  for (std::size_t pair = output.find("\r\n"); pair != std::string_view::npos; pair = output.find("\r\n")) {
    text.append(output.substr(0, pair));
    output.remove_prefix(pair + 1);
  }
  text.append(output);
  return text;
}

// The range from tab to carriage return also takes in newline, vertical tab and form feed.
bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::vector<std::string_view> blank_separated(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    // Runs of blanks give no empty fields, and trailing blanks end the loop without adding one.
    // The fields are views into `line` and must not outlive its text.
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// An unsigned 16-bit decimal with an optional "+", failing with the words
// of the shared number reader.
Result<std::uint16_t> read_status(std::string_view field) {
  // Refused before parsing because a negative value would pass the upper limit below and wrap in
  // the cast, -1 becoming 65535.
  if (field.starts_with('-')) return fail("invalid digit found in string");
  const std::int64_t value = TRY(util::parse_signed_decimal(field));
  if (value > 65535) return fail("number too large to fit in target type");
  return static_cast<std::uint16_t>(value);
}

Result<std::uint16_t> block_status(std::string_view block) {
  if (block.size() < kShortestBlock || block.size() > kLongestBlock || !block.starts_with("HTTP/")) {
    return fail("GitHub response headers are invalid");
  }
  std::string_view line = block.substr(0, block.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto fields = blank_separated(line);
  // The status is the second field, so a line without a reason phrase, such as "HTTP/2 204", is
  // enough.
  if (fields.size() < 2) return fail("GitHub status is unavailable");
  return read_status(fields[1]);
}

std::map<std::string, std::string> block_headers(std::string_view block) {
  std::map<std::string, std::string> headers;
  std::size_t newline = block.find('\n');
  while (newline != std::string_view::npos) {
    // The first round drops the status line, so a block of one line has no headers. `newline`
    // moves on before the line is examined, which lets the `continue` below go to the next line.
    block.remove_prefix(newline + 1);
    newline = block.find('\n');
    const std::string_view line = block.substr(0, newline);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Splitting at the first colon keeps values that contain colons whole, such as the addresses
    // in a "link" header.
    headers[util::ascii_lower(line.substr(0, colon))] = std::string(util::trim_unicode(line.substr(colon + 1)));
  }
  return headers;
}

}  // namespace

std::string_view Response::header(const std::string& name) const {
  // The lookup is exact, so `name` has to be given in lower case. The view returned belongs to
  // this Response and must not outlive it.
  auto found = headers.find(name);
  return found == headers.end() ? std::string_view() : std::string_view(found->second);
}

Result<Response> response(std::string_view output) {
  // The blocks below are views into this local copy; the Response returned owns its strings, so
  // nothing points here afterwards. Carriage return pairs are removed from the body as well.
  const std::string text = without_carriage_returns(output);
  std::string_view rest = text;
  while (true) {
    const std::size_t end = rest.find("\n\n");
    if (end == std::string_view::npos) return fail("GitHub returned no HTTP response headers");
    const std::string_view block = rest.substr(0, end);
    const std::uint16_t status = TRY(block_status(block));
    rest.remove_prefix(end + 2);
    // Another status line right after the blank line means that the block just read was not the
    // last: a 302 block followed by a 200 block gives the 200. An earlier block still has to have
    // a readable status.
    if (rest.size() > 4 && rest.starts_with("HTTP/")) continue;
    return Response{status, block_headers(block), std::string(rest)};
  }
}

std::optional<std::string> next_link(std::string_view link) {
  while (!link.empty()) {
    const std::size_t comma = link.find(',');
    const std::string_view part = util::trim_unicode(link.substr(0, comma));
    // Moves on before the part is examined, so the `continue` for a part without parameters cannot
    // repeat it.
    link = comma == std::string_view::npos ? std::string_view() : link.substr(comma + 1);
    std::size_t semicolon = part.find(';');
    if (semicolon == std::string_view::npos) continue;
    std::string_view target = util::trim_unicode(part.substr(0, semicolon));
    while (target.starts_with('<')) target.remove_prefix(1);
    while (target.ends_with('>')) target.remove_suffix(1);
    std::string_view params = part.substr(semicolon + 1);
    while (true) {
      // The relation may be any of the parameters, not just the first, but its text has to match
      // exactly, quotes included. When they run out, the outer loop takes the next part, so a
      // "prev" part before the "next" one is passed over.
      const std::size_t next = params.find(';');
      if (util::trim_unicode(params.substr(0, next)) == "rel=\"next\"") return std::string(target);
      if (next == std::string_view::npos) break;
      params.remove_prefix(next + 1);
    }
  }
  return std::nullopt;
}

}  // namespace corvandel::automations::github_trigger
