// A repository whose configuration, attributes and hooks point every
// program git can run on a repository's behalf at one script that notes the
// name it ran under: the fsmonitor, external diffs (diff.external and a
// diff driver's command), a text conversion, the signature program (with
// log.showSignature and a signed HEAD), clean and smudge filters (required),
// a process filter whose name holds "=" and ".", and hooks. It is left so
// that plain git runs each of them on a status, diff or log: one tracked
// file changed, others only touched.
#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/git_fixture.h"
#include "tests/support/test_support.h"

namespace corvandel::testing {

class MarkerRepo {
 public:
  // Arms the repository at `root`, which has a commit; the script and its
  // log live in `bin`, outside it.
  MarkerRepo(std::filesystem::path root, std::filesystem::path bin) : root_(std::move(root)), bin_(std::move(bin)) {
    arm();
  }

  const std::filesystem::path& root() const { return root_; }
  std::string git(const std::vector<std::string>& args) const { return git_in(root_, args); }

  // The names of the programs that ran since the last call, in order.
  std::vector<std::string> take_marks() const {
    const std::filesystem::path log = bin_ / "marks";
    std::vector<std::string> marks;
    if (!std::filesystem::exists(log)) return marks;
    std::string text = read_file(log);
    std::filesystem::remove(log);
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      marks.push_back(text.substr(at, end - at));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return marks;
  }

  // The touched files' times moved again: a plain git that refreshed the
  // index made them clean.
  void touch() const {
    for (const char* name : {"touched.txt", "data.dat"}) {
      const std::filesystem::path file = root_ / name;
      std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) - std::chrono::hours(24));
    }
  }

 private:
  std::string program(const std::string& name) const { return (bin_ / name).string(); }

  void arm() {
    std::filesystem::create_directories(bin_);
    write_file(root_ / ".gitattributes", "*.txt filter=plain diff=marked\n*.dat filter=odd=name.x\n");
    write_file(root_ / "marked.txt", "one\n");
    write_file(root_ / "touched.txt", "same\n");
    write_file(root_ / "data.dat", "bytes\n");
    git({"add", "-A"});
    git({"commit", "-q", "-m", "marked files"});
    sign_head();
    // Filters and text conversion pass the content through, so that plain
    // git still works; a process filter echoing git's greeting is refused.
    const std::string script = "name=${0##*/}\n"
                               "echo \"$name\" >> '" + (bin_ / "marks").string() + "'\n"
                               "case $name in\n"
                               "  clean|smudge|process) exec cat ;;\n"
                               "  textconv) exec cat \"$1\" ;;\n"
                               "esac\n";
    for (const char* name : {"fsmonitor", "external-diff", "driver-diff", "textconv", "gpg", "clean", "smudge",
                             "process"}) {
      write_script(bin_ / name, script);
    }
    const std::filesystem::path hooks = root_ / ".git" / "hooks";
    std::filesystem::create_directories(hooks);
    for (const char* hook :
         {"post-index-change", "post-checkout", "reference-transaction", "pre-commit", "post-commit"}) {
      write_script(hooks / hook, script);
    }
    const std::vector<std::pair<std::string, std::string>> settings = {
        {"core.fsmonitor", program("fsmonitor")},
        {"diff.external", program("external-diff")},
        {"diff.marked.command", program("driver-diff")},
        {"diff.marked.textconv", program("textconv")},
        {"gpg.program", program("gpg")},
        {"log.showSignature", "true"},
        {"filter.plain.clean", program("clean")},
        {"filter.plain.smudge", program("smudge")},
        {"filter.plain.required", "true"},
        {"filter.odd=name.x.process", program("process")},
    };
    for (const auto& [key, value] : settings) git({"config", key, value});
    write_file(root_ / "marked.txt", "one\ntwo\n");
    touch();
  }

  // HEAD becomes a commit of the same tree carrying a signature, so that
  // showing it asks the signature program.
  void sign_head() {
    const std::string when = std::to_string(std::time(nullptr)) + " +0000";
    const std::string object =
        "tree " + git({"rev-parse", "HEAD^{tree}"}) + "\nparent " + git({"rev-parse", "HEAD"}) +
        "\nauthor Marker <marker@example.invalid> " + when + "\ncommitter Marker <marker@example.invalid> " + when +
        "\ngpgsig -----BEGIN PGP SIGNATURE-----\n \n iQ==\n -----END PGP SIGNATURE-----\n\nsigned\n";
    write_file(bin_ / "signed-commit", object);
    git({"update-ref", "HEAD", git({"hash-object", "-t", "commit", "-w", (bin_ / "signed-commit").string()})});
  }

  std::filesystem::path root_;
  std::filesystem::path bin_;
};

}  // namespace corvandel::testing
