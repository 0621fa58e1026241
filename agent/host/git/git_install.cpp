/*
 * Turns the operating system's name, the distribution id and the presence of Homebrew into program
 * calls or a hint text; nothing is run here. The id that distributionId reads from the os-release
 * text is meant as input for gitInstallCommands, where an empty one leads to the apt-get commands.
 */
#include "agent/host/git/git_install.hpp"

#include "agent/base/text.hpp"
#include "agent/platform/platform.hpp"

#include <array>

namespace cairnfield::git {

namespace {

host::ProgramCall sudo(std::vector<std::string> arguments) { return {"sudo", std::move(arguments)}; }

}  // namespace

std::string distributionId(std::string_view osRelease) {
  for (const std::string_view line : splitLines(osRelease)) {
    // The match is at the very start of the line, so ID_LIKE= and an indented ID= are passed over.
    if (line.starts_with("ID=")) {
      std::string_view value = trimmed(line.substr(3));
      // A lone quote is both front and back of its value, so the size check keeps it from passing
      // as a pair. For "rocky" in quotes, 7 characters, substr(1, 5) leaves rocky.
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
  switch (host::systemOf(os)) {
    case host::System::windowsOs:
      return {{"winget", {"install", "--id", "Git.Git", "-e"}}};
    case host::System::darwinOs:
      if (hasHomebrew) return {{"brew", {"install", "git"}}};
      return {{"xcode-select", {"--install"}}};
    case host::System::linuxOs:
    case host::System::otherOs:
      // An unknown system goes on to the distribution checks just as Linux does; hasHomebrew plays
      // no part from here.
      break;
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
  // The order matters: the update refreshes the package lists from which the install then picks
  // git.
  return {sudo({"apt-get", "update"}), sudo({"apt-get", "install", "-y", "git"})};
}

std::string installHint(std::string_view os) {
  switch (host::systemOf(os)) {
    case host::System::darwinOs:
      return "install git via homebrew (brew install git) or the xcode command line tools (xcode-select --install)";
    case host::System::linuxOs:
      return "install git with your system package manager (e.g. sudo apt-get install git)";
    case host::System::windowsOs:
      return "install git with winget (winget install --id Git.Git -e)";
    case host::System::otherOs:
      break;
  }
  return "install git manually";
}

}  // namespace cairnfield::git
