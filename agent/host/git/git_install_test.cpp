/*
 * Checks the parsing of os-release texts, the choice of install commands and the hint texts. Both
 * larger tests run tables of cases through one function and compare whole results, so the order of
 * commands and arguments counts as well.
 */
#include "agent/host/git/git_install.hpp"

#include "agent/platform/platform.hpp"

#include <gtest/gtest.h>

namespace cairnfield::git {
namespace {

using host::ProgramCall;

TEST(GitInstallTest, DistributionIdIsTheFirstIdLineUnquoted) {
  // The cases cover the edges of the parsing: ID_LIKE before ID, two ID lines of which the first
  // wins, blanks and a carriage return around the value, quotes that do not match and therefore
  // stay, an empty quoted value, and an indented line that does not count.
  const std::pair<const char*, const char*> cases[] = {
      {"NAME=\"Rocky Linux\"\nID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\n", "rocky"},
      {"ID_LIKE=debian\nID=ubuntu\n", "ubuntu"},
      {"ID='alpine'\nID=arch\n", "alpine"},
      {"ID=  fedora \r\n", "fedora"},
      {"ID=\"arch'\n", "\"arch'"},
      {"ID=\"\"\n", ""},
      {" ID=debian\nNAME=x\n", ""},
      {"", ""},
  };
  for (const auto& [osRelease, expected] : cases) {
    SCOPED_TRACE(osRelease);
    EXPECT_EQ(distributionId(osRelease), expected);
  }
}

TEST(GitInstallTest, CommandsByPlatformAndDistribution) {
  const std::vector<ProgramCall> apt{{"sudo", {"apt-get", "update"}}, {"sudo", {"apt-get", "install", "-y", "git"}}};
  const std::vector<ProgramCall> dnf{{"sudo", {"dnf", "install", "-y", "git"}}};
  const std::vector<ProgramCall> zypper{{"sudo", {"zypper", "install", "-y", "git"}}};
  struct Case {
    std::string_view os;
    const char* distribution;
    bool homebrew;
    std::vector<ProgramCall> commands;
  };
  // Ids are compared with case, so "Fedora" falls through to apt-get. Homebrew on Linux changes
  // nothing, and an unknown system such as "freebsd" with no distribution id also gets apt-get.
  const Case cases[] = {
      {host::kWindows, "", false, {{"winget", {"install", "--id", "Git.Git", "-e"}}}},
      {host::kDarwin, "", true, {{"brew", {"install", "git"}}}},
      {host::kDarwin, "", false, {{"xcode-select", {"--install"}}}},
      {host::kLinux, "alpine", false, {{"sudo", {"apk", "add", "git"}}}},
      {host::kLinux, "arch", false, {{"sudo", {"pacman", "-S", "--noconfirm", "git"}}}},
      {host::kLinux, "fedora", false, dnf},
      {host::kLinux, "rhel", false, dnf},
      {host::kLinux, "centos", false, dnf},
      {host::kLinux, "rocky", false, dnf},
      {host::kLinux, "almalinux", false, dnf},
      {host::kLinux, "opensuse-tumbleweed", false, zypper},
      {host::kLinux, "opensuse-leap", false, zypper},
      {host::kLinux, "debian", false, apt},
      {host::kLinux, "Fedora", false, apt},
      {host::kLinux, "", true, apt},
      {"freebsd", "", false, apt},
  };
  for (const auto& c : cases) {
    // Names the system and distribution in a failure message, since the cases share one assertion.
    SCOPED_TRACE(std::string(c.os) + "/" + c.distribution);
    EXPECT_EQ(gitInstallCommands(c.os, c.distribution, c.homebrew), c.commands);
  }
  // The text form joins program and arguments with single spaces.
  EXPECT_EQ(apt[1].text(), "sudo apt-get install -y git");
}

TEST(GitInstallTest, HintsByPlatform) {
  EXPECT_EQ(installHint(host::kDarwin),
            "install git via homebrew (brew install git) or the xcode command line tools (xcode-select --install)");
  EXPECT_EQ(installHint(host::kLinux), "install git with your system package manager (e.g. sudo apt-get install git)");
  EXPECT_EQ(installHint(host::kWindows), "install git with winget (winget install --id Git.Git -e)");
  EXPECT_EQ(installHint("freebsd"), "install git manually");
}

}  // namespace
}  // namespace cairnfield::git
