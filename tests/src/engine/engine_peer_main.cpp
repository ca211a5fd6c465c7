// engine_peer <port> [<fifo>]: a stand-in engine as a program of its own,
// for what an in-process peer cannot be: a child the desktop starts as its
// sidecar, or a listener of another user. It listens on 127.0.0.1:<port>,
// prints "listening" once, then for every connection "received <n>" (the
// bytes of the request, 0 for a connection closed unused), and answers
// every request with a healthy engine's health reply. With <fifo> it is an
// engine still starting: it closes its first connection unanswered and
// answers none more until it has read a line from <fifo>.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

constexpr char kHealthy[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\nConnection: close\r\n\r\n"
    "{\"ok\":true}";

// Every request this peer gets has no body: the head is all of it.
std::string read_head(int fd) {
  std::string bytes;
  char buffer[4096];
  while (bytes.find("\r\n\r\n") == std::string::npos) {
    ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

}  // namespace

// Blocks until the writer of the FIFO has given its line (or gone).
void wait_for_line(const char* fifo) {
  std::FILE* in = std::fopen(fifo, "r");
  if (in == nullptr) return;
  char line[64];
  (void)std::fgets(line, sizeof line, in);
  std::fclose(in);
}

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: engine_peer <port> [<fifo>]\n");
    return 2;
  }
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener, 64) != 0) {
    std::perror("engine_peer: listen");
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  if (argc == 3) {
    int first = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(first);
    wait_for_line(argv[2]);
  }
  for (;;) {
    int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    std::string request = read_head(connection);
    if (!request.empty()) ::send(connection, kHealthy, sizeof(kHealthy) - 1, MSG_NOSIGNAL);
    ::close(connection);
    std::printf("received %zu\n", request.size());
    std::fflush(stdout);
  }
}
