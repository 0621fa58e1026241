#pragma once
// The development service as a process of its own, as the demo runs it, for the end-to-end tests
// that drive the agent's commands against it.

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/eventually.hpp"
#include "tests/support/launched_program.hpp"
#include "tests/support/test_files.hpp"

namespace cairnfield::testing {

// What follows `marker` on its line of `text` (the first such line), without trailing blanks;
// nothing while that line is not whole yet.
inline std::optional<std::string> restOfLine(const std::string& text, const std::string& marker) {
  const auto at = text.find(marker);
  if (at == std::string::npos) return std::nullopt;
  const auto end = text.find('\n', at);
  if (end == std::string::npos) return std::nullopt;
  std::string line = text.substr(at + marker.size(), end - at - marker.size());
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
  return line;
}

// `executable` (the built cairnfield-devservice) on a free loopback port with its state and an empty
// projects file under `dir`, the release files of `releases`, and device codes that may be polled
// every second; its output goes to `dir`/service.log. Construction waits until it listens and throws
// with its output when it does not within 30 s.
class DevServiceProcess {
 public:
  DevServiceProcess(const std::filesystem::path& executable, const std::filesystem::path& dir,
                    const std::filesystem::path& releases)
      : projectsWritten_(writeProjects(dir)),
        program_(executable,
                 {"--listen", "127.0.0.1:0", "--state", (dir / "service" / "state.json").string(), "--projects",
                  (dir / "projects.json").string(), "--releases", releases.string(), "--device-interval", "1"},
                 {}, dir / "service.log") {
    const auto listening = [&] { return restOfLine(program_.output(), "cairnfield-devservice listening on "); };
    eventually([&] { return listening() || !program_.running(); }, std::chrono::seconds(30));
    const auto url = listening();
    if (!url) throw std::runtime_error("the development service did not start listening:\n" + program_.output());
    url_ = *url;
  }

  // "http://127.0.0.1:<port>".
  const std::string& url() const { return url_; }
  LaunchedProgram& program() { return program_; }

 private:
  static bool writeProjects(const std::filesystem::path& dir) {
    writeFile(dir / "projects.json", R"({"projects": []})");
    return true;
  }

  bool projectsWritten_;  // before the program starts, which reads the file
  LaunchedProgram program_;
  std::string url_;
};

}  // namespace cairnfield::testing
