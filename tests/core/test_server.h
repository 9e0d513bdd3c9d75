#pragma once

// Real servers on 127.0.0.1 for the core client's tests.

#include <httplib.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelorix::testing {

// An HTTP (or HTTPS) server on 127.0.0.1, on a port the system picks, run by
// a thread of its own. Every GET and POST gets the configured answer; every
// request is recorded as it was received.
class TestServer {
 public:
  struct Seen {
    std::string method;
    std::string target;  // the request target as sent ("/api/pelorixes")
    httplib::Headers headers;
    std::string body;
    int remote_port = 0;  // tells the connections apart
  };
  struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::string location;  // sent as the Location header when not empty
  };

  TestServer();
  // HTTPS with the given certificate and key (PEM files).
  TestServer(const std::string& cert_file, const std::string& key_file);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  void SetAnswer(Answer answer);
  std::vector<Seen> Requests() const;
  int port() const { return port_; }
  // "http://127.0.0.1:PORT" followed by `path`.
  std::string Url(const std::string& path = "") const;

 private:
  void Start();

  std::unique_ptr<httplib::Server> server_;
  std::string scheme_ = "http";
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  Answer answer_;
  std::vector<Seen> seen_;
};

// A listening socket that never accepts: connections complete (the kernel
// queues them) but no byte is ever answered.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A TCP server that answers every connection with fixed bytes: it reads the
// request (header and Content-Length body), writes `reply`, and then closes
// the connection, or keeps it open until destruction when `hold` is true.
class RawServer {
 public:
  RawServer(std::string reply, bool hold);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;
  int port() const { return port_; }
  std::string Url(const std::string& path = "/") const;

 private:
  void Serve();

  std::string reply_;
  bool hold_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> held_;
};

// An HTTP/1.1 server that keeps connections open between requests and counts
// the TCP connections it accepts. Every answered request gets status 200 with
// `body` (JSON); how a connection's later requests fare is the server's policy.
class KeepAliveServer {
 public:
  enum class Policy {
    kAnswerAll,         // every request is answered; connections stay open
    kCloseOnSecond,     // a connection's second request: closed without an answer
    kResetOnSecond,     // a connection's second request: reset without an answer
    kSilentOnSecond,    // a connection's second request: never answered, the connection stays open
    kSilentAfterFirst,  // only the server's very first request is answered
  };

  explicit KeepAliveServer(Policy policy = Policy::kAnswerAll, std::string body = "{}");
  ~KeepAliveServer();
  KeepAliveServer(const KeepAliveServer&) = delete;
  KeepAliveServer& operator=(const KeepAliveServer&) = delete;

  std::string Url(const std::string& path = "/") const;
  int Connections() const;  // accepted so far
  int Requests() const;     // received so far, answered or not
  int OpenConnections() const;
  // Ends every open connection now, with FIN or, when `reset`, with RST.
  void KillConnections(bool reset);

 private:
  struct Conn {
    int fd = -1;  // -1 once closed
    std::thread thread;
  };
  void Accept();
  void Serve(Conn* conn);
  void Close(Conn* conn, bool reset);

  Policy policy_;
  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> conns_;
  int requests_ = 0;
};

// A port on 127.0.0.1 on which nothing listens (connections are refused).
int RefusedPort();

}  // namespace pelorix::testing
