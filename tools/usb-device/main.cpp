// pelorix-usb-device DIR: the vendor id, product id and serial number of the
// USB device whose sysfs directory is DIR (/sys/devices/.../1-1), checked with
// the program's one rule for each before anyone uses them, printed as
//
//   vendor=0fe6
//   product=811e
//   serial=A1
//
// (ids in lower case, as lsusb prints them; "serial=" alone for a device
// without a serial number). pelorix-printer-setup asks it about a printer
// just plugged in. Exit status 2 with one line on standard error when a value
// breaks its rule, 1 when the device cannot be read (it is gone).

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "base/quote.h"
#include "peripheral/peripheral.h"

namespace {

// The whole of a sysfs attribute without the line feed that ends it; nothing
// when it does not exist. Attributes are short: more than 4 KiB is not one.
std::optional<std::string> ReadAttribute(const std::string& path, bool& failed) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno != ENOENT) failed = true;
    return std::nullopt;
  }
  std::string text;
  char buf[4097];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() >= sizeof buf) break;
  }
  ::close(fd);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: pelorix-usb-device SYSFS-DEVICE-DIRECTORY\n", stderr);
    return 2;
  }
  const std::string dir = argv[1];
  bool failed = false;
  const std::optional<std::string> vendor = ReadAttribute(dir + "/idVendor", failed);
  const std::optional<std::string> product = ReadAttribute(dir + "/idProduct", failed);
  const std::optional<std::string> serial = ReadAttribute(dir + "/serial", failed);
  if (failed || (!vendor && !product)) {
    fmt::print(stderr, "cannot read the USB device {}\n", pelorix::Quote(dir));
    return 1;
  }
  const std::string vid = vendor.value_or("");
  const std::string pid = product.value_or("");
  if (!pelorix::peripheral::ParseUSBId(vid) || !pelorix::peripheral::ParseUSBId(pid)) {
    fmt::print(stderr, "vendor id {} and product id {} must be four hexadecimal digits each\n", pelorix::Quote(vid),
               pelorix::Quote(pid));
    return 2;
  }
  // A device without a serial number: no file, or an empty string.
  if (serial && !serial->empty()) {
    if (pelorix::Status checked = pelorix::peripheral::CheckUSBSerial(*serial); !checked) {
      fmt::print(stderr, "{}\n", checked.error().Text());
      return 2;
    }
  }
  fmt::print("vendor={}\nproduct={}\nserial={}\n", Lower(vid), Lower(pid), serial.value_or(""));
  return std::fflush(stdout) == 0 ? 0 : 1;
}
