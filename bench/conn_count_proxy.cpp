// A TCP relay on 127.0.0.1 that counts the connections it accepts, so that
// the connections a client makes to a service can be counted exactly (a
// sampled socket listing misses short ones).
//
//   conn_count_proxy TARGET_PORT COUNT_FILE
//
// Listens on a free loopback port and prints "listening on PORT"; relays every
// accepted connection to 127.0.0.1:TARGET_PORT; after each accept, COUNT_FILE
// holds the number accepted so far (replaced whole, never half written).
// Ends on SIGTERM/SIGINT.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

[[noreturn]] void Die(const std::string& what) {
  fmt::print(stderr, "conn_count_proxy: {}: {}\n", what, std::strerror(errno));
  std::exit(1);
}

bool WriteAll(int fd, const char* p, ssize_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= w;
  }
  return true;
}

// Copies both ways until either side ends; then closes both.
void Relay(int client, int upstream) {
  pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  char buf[16384];
  for (bool open = true; open;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2 && open; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      open = n > 0 && WriteAll(fds[1 - i].fd, buf, n);
    }
  }
  ::close(client);
  ::close(upstream);
}

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void WriteCount(const std::string& path, unsigned long count) {
  const std::string tmp = path + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return;
  std::fprintf(f, "%lu\n", count);
  std::fclose(f);
  std::rename(tmp.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fmt::print(stderr, "usage: conn_count_proxy TARGET_PORT COUNT_FILE\n");
    return 2;
  }
  const int target = std::atoi(argv[1]);
  const std::string count_file = argv[2];
  ::signal(SIGPIPE, SIG_IGN);

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) Die("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("bind");
  if (::listen(listener, 128) != 0) Die("listen");
  socklen_t len = sizeof a;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) Die("getsockname");
  WriteCount(count_file, 0);
  std::printf("listening on %d\n", ntohs(a.sin_port));
  std::fflush(stdout);

  unsigned long accepted = 0;
  for (;;) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      Die("accept");
    }
    WriteCount(count_file, ++accepted);
    const int upstream = Connect(target);
    if (upstream < 0) {
      ::close(client);
      continue;
    }
    std::thread(Relay, client, upstream).detach();
  }
}
