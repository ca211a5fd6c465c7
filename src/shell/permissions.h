// The access check every call passes before it runs: may this command be
// called from this window, by a page of this origin? The table's contents
// belong to the application; this is the mechanism.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace corvandel::shell {

// Who makes a call.
struct CallSource {
  std::string window;   // the calling window's label
  std::string webview;  // the calling web view's label (the window's own)
  std::string origin;   // the calling page's origin, see origin_of
};

// One permission for one command key.
struct Grant {
  // Glob patterns (fnmatch) over window labels and web-view labels; a call
  // matches when either list has a match.
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  // Local grants cover the application's own pages (the table's local
  // origins); otherwise the page's origin must match a remote pattern.
  bool local = true;
  std::vector<std::string> remote_origins;
};

class PermissionTable {
 public:
  // Command keys: an application command by its name ("preview_token"), a
  // command of the shell by its key ("event|listen").
  PermissionTable& allow(std::string command_key, Grant grant);
  // An origin whose pages count as the application's own, e.g.
  // "corvandel-app://localhost" (and the development server's in a
  // development build).
  PermissionTable& local_origin(std::string origin);

  bool permits(std::string_view command_key, const CallSource& source) const;

  const std::vector<std::string>& local_origins() const { return local_origins_; }
  std::vector<std::string> command_keys() const;

 private:
  bool is_local(std::string_view origin) const;
  std::map<std::string, std::vector<Grant>, std::less<>> grants_;
  std::vector<std::string> local_origins_;
};

// "Command " + key + " not allowed by ACL"
std::string not_allowed_text(std::string_view command_key);
// "Command " + key + " not found"
std::string not_found_text(std::string_view command_key);

// "scheme://host[:port]" of an address, scheme and host in lower case;
// empty for addresses without a host part ("about:blank", "data:…").
std::string origin_of(std::string_view url);

}  // namespace corvandel::shell
