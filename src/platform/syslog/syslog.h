#pragma once

// The system logger over its local socket, in the local form of the BSD syslog
// protocol: "<PRI>Mmm dd hh:mm:ss TAG[PID]: MESSAGE\n".

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"

namespace pelorix::platform {

struct SyslogOptions {
  // Tried in order, each as a datagram socket and then as a stream socket.
  std::vector<std::string> socketPaths = {"/dev/log", "/var/run/syslog", "/var/run/log"};
  // Facility and severity combined: 5 is kern.notice.
  int priority = 5;
  std::string tag = "pelorix";
};

class Syslog {
 public:
  // Connects to the first socket that accepts; an error when none does.
  static Expected<std::shared_ptr<Syslog>> Dial(SyslogOptions options = {});
  ~Syslog();
  Syslog(const Syslog&) = delete;
  Syslog& operator=(const Syslog&) = delete;

  // Sends one message. When the send fails, connects again once and repeats it.
  Status Write(std::string_view message);

  // The message as it travels: header, the message, one line feed at the end.
  std::string Format(std::string_view message) const;

  // The socket in use ("/dev/log") and whether it is a stream socket.
  std::string Address() const;

 private:
  explicit Syslog(SyslogOptions options) : options_(std::move(options)) {}
  Status Connect() REQUIRES(mu_);
  Status Send(std::string_view data) REQUIRES(mu_);

  const SyslogOptions options_;
  mutable Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;
  bool stream_ GUARDED_BY(mu_) = false;
  std::string address_ GUARDED_BY(mu_);
};

// A log sink that hands every line to the system logger.
class SyslogSink final : public log::Sink {
 public:
  explicit SyslogSink(std::shared_ptr<Syslog> syslog) : syslog_(std::move(syslog)) {}
  void Write(std::string_view line) override;

 private:
  std::shared_ptr<Syslog> syslog_;
};

}  // namespace pelorix::platform
