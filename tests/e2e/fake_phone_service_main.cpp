// A stand-in for the CLI sidecar named by CORVANDEL_CLI, compiled so that it
// answers within the desktop's five seconds on any busy machine. As `serve`
// it binds nothing: it logs "serve <pid> <host> <port> <arguments>" to
// FAKE_PHONE_LOG and acts as the file FAKE_PHONE_MODE says (default
// "listen"):
//   listen  the listening line, then 300 KiB more output, "drained <pid>"
//           logged once all of it was written, then waits to be killed
//   warn    a warning line first, then the listening line
//   exit    exits at once without output
// Other roles run FAKE_REAL_CLI when set, else exit 2.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

void log_line(const std::string& line) {
  const char* log = std::getenv("FAKE_PHONE_LOG");
  if (log != nullptr) std::ofstream(log, std::ios::app) << line << "\n" << std::flush;
}

std::string mode() {
  const char* file = std::getenv("FAKE_PHONE_MODE");
  std::ifstream in(file != nullptr ? file : "");
  std::string word;
  if (!(in >> word)) return "listen";
  return word;
}

// A write into a closed pipe ends the process, as it ends the real service.
void say(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (wrote <= 0) std::_Exit(1);
    done += static_cast<std::size_t>(wrote);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] != "serve") {
    if (const char* real = std::getenv("FAKE_REAL_CLI")) {
      argv[0] = const_cast<char*>(real);
      ::execv(real, argv);
    }
    return 2;
  }
  if (args.size() < 5) return 2;
  const std::string& host = args[2];
  const std::string& port = args[4];
  std::ostringstream served;
  served << "serve " << ::getpid() << " " << host << " " << port;
  for (const std::string& arg : args) served << " " << arg;
  log_line(served.str());

  const std::string chosen = mode();
  if (chosen == "exit") return 3;
  const std::string address = host.find(':') == std::string::npos ? host : "[" + host + "]";
  if (chosen == "warn") say("warning: falling back to defaults\n");
  say("corvandel sdk server listening on ws://" + address + ":" + port + "\n");
  if (chosen == "listen") {
    for (int n = 0; n < 300; ++n) say("request " + std::to_string(n) + " " + std::string(1000, 'x') + "\n");
    log_line("drained " + std::to_string(::getpid()));
  }
  for (;;) ::pause();
}
