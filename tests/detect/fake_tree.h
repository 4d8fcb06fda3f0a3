#pragma once
// A fake sysfs and /dev tree in a temporary folder, laid out as Linux lays out serial ports.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "detect/detect.h"

namespace orvel::detect::testing {

namespace fs = std::filesystem;

class FakeTree {
 public:
  FakeTree() {
    std::string pattern = (fs::temp_directory_path() / "orvel-detect-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    paths.sysfs = root_ / "sys";
    paths.dev = root_ / "dev";
    fs::create_directories(paths.sysfs / "class" / "tty");
    fs::create_directories(paths.dev);
  }
  FakeTree(const FakeTree&) = delete;
  FakeTree& operator=(const FakeTree&) = delete;
  ~FakeTree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A port of a USB device: the vendor id sits on the USB device, two levels above the tty.
  // Without a vendor, the "USB device" has no idVendor file.
  void usb_port(const std::string& name, std::optional<int> vendor) {
    const fs::path usb = paths.sysfs / "devices" / "pci0000:00" / "usb1" / ("1-" + name);
    const fs::path iface = usb / ("1-" + name + ":1.0");
    if (vendor) {
      fs::create_directories(usb);
      char hex[8];
      std::snprintf(hex, sizeof hex, "%04x\n", *vendor);
      std::ofstream(usb / "idVendor") << hex;
    }
    tty(name, iface);
  }
  // A board UART: a platform device with no USB device above it.
  void uart_port(const std::string& name) {
    tty(name, paths.sysfs / "devices" / "platform" / ("serial-" + name));
  }
  // A virtual terminal: no device behind it.
  void virtual_tty(const std::string& name) {
    const fs::path dir = paths.sysfs / "devices" / "virtual" / "tty" / name;
    fs::create_directories(dir);
    fs::create_directory_symlink(dir, paths.sysfs / "class" / "tty" / name);
  }
  // A file under /dev (a device node stands in as a plain file).
  void dev_file(const std::string& name) {
    fs::create_directories((paths.dev / name).parent_path());
    std::ofstream(paths.dev / name) << "";
  }
  // A link under /dev, with a target relative to the link's folder, as udev makes them.
  void dev_link(const std::string& name, const std::string& target) {
    fs::create_directories((paths.dev / name).parent_path());
    fs::create_symlink(target, paths.dev / name);
  }
  std::string dev(const std::string& name) const { return (paths.dev / name).string(); }

  SystemPaths paths;

 private:
  void tty(const std::string& name, const fs::path& device) {
    const fs::path dir = device / "tty" / name;
    fs::create_directories(dir);
    fs::create_directory_symlink(device, dir / "device");
    fs::create_directory_symlink(dir, paths.sysfs / "class" / "tty" / name);
    dev_file(name);
  }

  fs::path root_;
};

}  // namespace orvel::detect::testing
