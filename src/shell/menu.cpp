/*
 * Builds menu items and translates accelerator text into GTK's form. The translation cuts the text
 * at plus signs and tries each token as a modifier first, then as a key. Modifiers pile up in the
 * order written, while exactly one key must be found, in whatever position. Token names are
 * case-sensitive, and an unknown one fails the whole text rather than being skipped.
 */
#include "src/shell/menu.h"

#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <utility>

namespace corvandel::shell {
namespace {

struct NamedKey {
  std::string_view shell;
  std::string_view gtk;
};

// The size must match the number of rows: a row too many does not compile, and a row too few
// leaves an empty entry. Several names may lead to one GTK key, as Esc and Escape do.
constexpr std::array<NamedKey, 36> kNamedKeys{{
    {"Comma", "comma"},         {"Period", "period"},       {"Slash", "slash"},
    {"Backslash", "backslash"}, {"Minus", "minus"},         {"Equal", "equal"},
    {"Plus", "plus"},           {"Semicolon", "semicolon"}, {"Quote", "apostrophe"},
    {"Backquote", "grave"},     {"BracketLeft", "bracketleft"}, {"BracketRight", "bracketright"},
    {"Space", "space"},         {"Enter", "Return"},        {"Return", "Return"},
    {"Tab", "Tab"},             {"Escape", "Escape"},       {"Esc", "Escape"},
    {"Backspace", "BackSpace"}, {"Delete", "Delete"},       {"Insert", "Insert"},
    {"Home", "Home"},           {"End", "End"},             {"PageUp", "Page_Up"},
    {"PageDown", "Page_Down"},  {"ArrowUp", "Up"},          {"ArrowDown", "Down"},
    {"ArrowLeft", "Left"},      {"ArrowRight", "Right"},    {"Up", "Up"},
    {"Down", "Down"},           {"Left", "Left"},           {"Right", "Right"},
    {",", "comma"},             {"=", "equal"},             {"-", "minus"},
}};

std::optional<std::string> modifier(std::string_view token) {
  // The Cmd names give Control as well, so "Cmd+KeyC" becomes "<Control>c"; only "Super" and
  // "Meta" give Super.
  if (token == "CmdOrCtrl" || token == "CommandOrControl" || token == "Ctrl" || token == "Control" ||
      token == "Cmd" || token == "Command") {
    return "<Control>";
  }
  if (token == "Shift") return "<Shift>";
  if (token == "Alt" || token == "Option") return "<Alt>";
  if (token == "Super" || token == "Meta") return "<Super>";
  return std::nullopt;
}

bool is_function_key(std::string_view token) {
  if (token.size() < 2 || token.size() > 3 || token[0] != 'F') return false;
  for (char c : token.substr(1)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  // At most two digits are left here, so the conversion can neither throw nor overflow. The range
  // then refuses F0 and F25.
  int number = std::stoi(std::string(token.substr(1)));
  return number >= 1 && number <= 24;
}

std::optional<std::string> key(std::string_view token) {
  auto single = [](char c) -> std::optional<std::string> {
    if (std::isalpha(static_cast<unsigned char>(c))) return std::string(1, static_cast<char>(std::tolower(c)));
    if (std::isdigit(static_cast<unsigned char>(c))) return std::string(1, c);
    return std::nullopt;
  };
  if (token.size() == 4 && token.substr(0, 3) == "Key") return single(token[3]);
  if (token.size() == 6 && token.substr(0, 5) == "Digit") return single(token[5]);
  // A lone letter or digit is the key itself, so "F" gives "f". A lone "," is neither and goes on
  // to the table.
  if (token.size() == 1) {
    if (auto plain = single(token[0])) return plain;
  }
  if (is_function_key(token)) return std::string(token);
  for (const NamedKey& named : kNamedKeys) {
    if (named.shell == token) return std::string(named.gtk);
  }
  return std::nullopt;
}

}  // namespace

MenuItem MenuItem::action(std::string id, std::string label, std::string accelerator) {
  MenuItem item;
  item.kind = Kind::Action;
  item.id = std::move(id);
  item.label = std::move(label);
  item.accelerator = std::move(accelerator);
  return item;
}

// Relies on Separator being the default kind of a MenuItem.
MenuItem MenuItem::separator() { return MenuItem{}; }

MenuItem MenuItem::standard_item(StandardItem standard) {
  MenuItem item;
  item.kind = Kind::Standard;
  item.standard = standard;
  return item;
}

Result<std::string> gtk_accelerator(std::string_view accelerator) {
  std::string modifiers;
  std::optional<std::string> main_key;
  std::string_view rest = accelerator;
  while (!rest.empty()) {
    // Searching from the second character keeps a leading plus in the token: "Ctrl++" splits into
    // "Ctrl" and "+", and gives the same result as "Ctrl+Plus".
    std::size_t plus = rest.find('+', 1);  // "+" alone may be the key itself
    std::string_view token = rest.substr(0, plus);
    rest = plus == std::string_view::npos ? std::string_view() : rest.substr(plus + 1);
    if (auto mod = modifier(token)) {
      modifiers += *mod;
      continue;
    }
    auto named = token == "+" ? std::optional<std::string>("plus") : key(token);
    // A second key fails with the same text as an unknown one: "KeyA+KeyB" is refused at KeyB.
    if (!named || main_key) {
      return fail("unknown accelerator key `" + std::string(token) + "` in `" + std::string(accelerator) + "`");
    }
    main_key = std::move(named);
  }
  // Reached by an empty text and by modifiers alone, such as "Ctrl+Shift+", whose last plus leaves
  // nothing to read.
  if (!main_key) return fail("accelerator `" + std::string(accelerator) + "` has no key");
  return modifiers + *main_key;
}

}  // namespace corvandel::shell
