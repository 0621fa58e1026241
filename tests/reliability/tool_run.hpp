#pragma once
// What the reliability tools share around their run: a command line of numeric options with --help, and the
// signals that end a run early, so that the tool takes down what it started before it ends.

#include <signal.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace cairnfield::reliability {

// The stop signal received (SIGINT, SIGTERM or SIGHUP), or 0.
inline volatile std::sig_atomic_t stopSignal = 0;

// Thrown where a run notices a stop signal; it unwinds to the code that takes down the run's processes.
struct Stopped : std::runtime_error {
  Stopped() : std::runtime_error("stopped by signal " + std::to_string(stopSignal)) {}
};

// Makes SIGINT, SIGTERM and SIGHUP record themselves in `stopSignal` instead of ending the process, and SIGPIPE
// harmless: a write to a closed output fails and the run goes on.
inline void catchStopSignals() {
  // Handlers rather than SIG_IGN: a started program gets the default dispositions back at exec, while an
  // ignored signal would stay ignored in the daemon, Caddy and the applications.
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  action.sa_handler = [](int signal) { stopSignal = signal; };
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
  action.sa_handler = [](int) {};
  ::sigaction(SIGPIPE, &action, nullptr);
}

// Throws `Stopped` once a stop signal has come.
inline void throwIfStopped() {
  if (stopSignal != 0) throw Stopped();
}

// The exit status of a run ended by a stop signal, as a shell reports one that the signal ended.
inline int stoppedStatus() { return 128 + static_cast<int>(stopSignal); }

// An option that takes a whole decimal number within [least, most].
struct NumberOption {
  std::string_view name;  // "--kills"
  std::string_view help;
  unsigned long long least = 0;
  unsigned long long most = 0;
  unsigned long long* value = nullptr;
};

// Reads `arguments` into `options`. Returns nothing when the run may go on; otherwise the exit status, after
// printing the usage: 0 for --help (on standard output), 2 for an unknown option or a missing or bad value
// (the reason and the usage on standard error).
inline std::optional<int> readOptions(std::string_view tool, const std::vector<std::string>& arguments,
                                      const std::vector<NumberOption>& options) {
  const auto usage = [&](std::ostream& out) {
    out << "usage: " << tool;
    for (const auto& option : options) out << " [" << option.name << " N]";
    out << "\n";
    std::size_t width = std::string_view("--help").size();
    for (const auto& option : options) width = std::max(width, option.name.size() + 2);
    const auto line = [&](const std::string& name, std::string_view help) {
      out << "  " << name << std::string(width - name.size() + 2, ' ') << help << "\n";
    };
    for (const auto& option : options) line(std::string(option.name) + " N", option.help);
    line("--help", "this text");
  };
  const auto refuse = [&](const std::string& why) {
    std::cerr << tool << ": " << why << "\n";
    usage(std::cerr);
    return 2;
  };
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == "--help" || arguments[i] == "-h") {
      usage(std::cout);
      return 0;
    }
    const NumberOption* option = nullptr;
    for (const auto& each : options) {
      if (arguments[i] == each.name) option = &each;
    }
    if (option == nullptr) return refuse("unknown option " + arguments[i]);
    if (i + 1 == arguments.size()) return refuse(std::string(option->name) + " needs a value");
    const std::string& text = arguments[++i];
    unsigned long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < option->least ||
        value > option->most) {
      return refuse(std::string(option->name) + " takes a whole number from " + std::to_string(option->least) + " to " +
                    std::to_string(option->most) + ", not \"" + text + "\"");
    }
    *option->value = value;
  }
  return std::nullopt;
}

}  // namespace cairnfield::reliability
