#include "agent/host/git/git_install.hpp"

#include "agent/base/text.hpp"
#include "agent/host/platform/platform.hpp"

#include <array>

namespace cairnfield::git {

namespace {

host::ProgramCall sudo(std::vector<std::string> arguments) { return {"sudo", std::move(arguments)}; }

}  // namespace

std::string distributionId(std::string_view osRelease) {
  for (const std::string_view line : splitLines(osRelease)) {
    if (line.starts_with("ID=")) {
      std::string_view value = trimmed(line.substr(3));
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return {};
}

std::vector<host::ProgramCall> gitInstallCommands(std::string_view os, std::string_view distributionId,
                                                  bool hasHomebrew) {
  if (os == host::kWindows) return {{"winget", {"install", "--id", "Git.Git", "-e"}}};
  if (os == host::kDarwin) {
    if (hasHomebrew) return {{"brew", {"install", "git"}}};
    return {{"xcode-select", {"--install"}}};
  }
  if (distributionId == "alpine") return {sudo({"apk", "add", "git"})};
  if (distributionId == "arch") return {sudo({"pacman", "-S", "--noconfirm", "git"})};
  constexpr std::array<std::string_view, 5> kDnf{"fedora", "rhel", "centos", "rocky", "almalinux"};
  for (const auto id : kDnf) {
    if (distributionId == id) return {sudo({"dnf", "install", "-y", "git"})};
  }
  if (distributionId == "opensuse-tumbleweed" || distributionId == "opensuse-leap") {
    return {sudo({"zypper", "install", "-y", "git"})};
  }
  return {sudo({"apt-get", "update"}), sudo({"apt-get", "install", "-y", "git"})};
}

std::string installHint(std::string_view os) {
  if (os == host::kDarwin) {
    return "install git via homebrew (brew install git) or the xcode command line tools (xcode-select --install)";
  }
  if (os == host::kLinux) return "install git with your system package manager (e.g. sudo apt-get install git)";
  if (os == host::kWindows) return "install git with winget (winget install --id Git.Git -e)";
  return "install git manually";
}

}  // namespace cairnfield::git
