#include "agent/log/logger.hpp"

#include "agent/base/describe_error.hpp"
#include "agent/log/console.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>

namespace cairnfield::log {
namespace {

constexpr auto kRepeatWindow = std::chrono::milliseconds(1000);
// Repeats printed as usual before further ones are held back.
constexpr int kPrintedRepeats = 5;

std::string joinTexts(const std::vector<std::string>& texts) {
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) joined += ' ';
    joined += texts[i];
  }
  return joined;
}

// The messages of a cause chain, the first at `depth`; a cause at depth d is set off by an empty
// line (an error without a stack trace has an empty frames part), 2 × d blanks and "[cause]: ".
std::string causeChainText(const std::vector<std::string>& messages, int depth) {
  std::string text;
  for (const std::string& message : messages) {
    if (!text.empty()) text += "\n\n";
    if (depth > 0) {
      text.append(static_cast<std::size_t>(2 * depth), ' ');
      text += "[cause]: ";
    }
    text += message;
    text += '\n';
    ++depth;
  }
  return text;
}

}  // namespace

int levelOf(Kind kind) {
  switch (kind) {
    case Kind::error:
      return 0;
    case Kind::warn:
      return 1;
    case Kind::info:
      return 3;
    case Kind::success:
      return 3;
    case Kind::debug:
      return 4;
  }
  return 0;
}

std::string_view nameOf(Kind kind) {
  switch (kind) {
    case Kind::error:
      return "error";
    case Kind::warn:
      return "warn";
    case Kind::info:
      return "info";
    case Kind::success:
      return "success";
    case Kind::debug:
      return "debug";
  }
  return "";
}

std::string errorText(const std::exception& error, int depth) { return causeChainText(causeChain(error), depth); }

std::string errorText(const std::exception_ptr& error, int depth) {
  // A null pointer is no error but an empty value, written as one.
  if (error == nullptr) return "null";
  return causeChainText(causeChain(error), depth);
}

std::string jsonText(const Json& value) {
  // Invalid UTF-8 in a string is replaced rather than thrown at the logging caller.
  if (value.is_string()) return value.get_ref<const std::string&>();
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The repeat-suppression state that a logger and its copies share.
struct Logger::State {
  State(Console& console, std::string tag) : console(console), tag(std::move(tag)), timer(console.loop()) {}

  Console& console;
  std::string tag;
  boost::asio::steady_timer timer;
  // Distinguishes the current wait from an expired one whose handler is already queued.
  std::uint64_t timerGeneration = 0;

  // The message before the current one, printed or held.
  bool hasLast = false;
  Kind lastKind = Kind::info;
  std::vector<std::string> lastTexts;
  std::chrono::steady_clock::time_point lastAt;
  int repeats = 0;  // repeats of the last message in a row
  int held = 0;     // of those, held back and not yet summed up

  // The last printed form of the message, for the summary of held repeats.
  Kind printedKind = Kind::info;
  std::string printedText;
  std::string printedTime;

  void print(Kind kind, std::string text) {
    std::string time = console.timeOfDay();
    console.print(kind, tag, text, time);
    printedKind = kind;
    printedText = std::move(text);
    printedTime = std::move(time);
  }

  void flushHeld() {
    if (held == 0) return;
    ++timerGeneration;
    timer.cancel();
    std::string text = printedText;
    if (held > 1) text += " (repeated " + std::to_string(held) + " times)";
    held = 0;
    console.print(printedKind, tag, text, printedTime);
  }

  static void armTimer(const std::shared_ptr<State>& self) {
    std::uint64_t generation = ++self->timerGeneration;
    self->timer.expires_after(kRepeatWindow);
    self->timer.async_wait([weak = std::weak_ptr<State>(self), generation](const boost::system::error_code& ec) {
      auto state = weak.lock();
      if (ec || state == nullptr || state->timerGeneration != generation) return;
      try {
        state->flushHeld();
      } catch (...) {
      }
    });
  }
};

Logger::Logger(std::shared_ptr<State> state) : state_(std::move(state)) {}

const std::string& Logger::tag() const { return state_->tag; }

bool Logger::prints(Kind kind) const noexcept { return state_->console.prints(kind); }

void Logger::emit(Kind kind, std::vector<std::string> texts) const noexcept {
  try {
    State& state = *state_;
    auto now = std::chrono::steady_clock::now();
    bool repeat =
        state.hasLast && state.lastKind == kind && state.lastTexts == texts && now - state.lastAt < kRepeatWindow;
    state.lastAt = now;
    if (repeat) {
      if (++state.repeats > kPrintedRepeats) {
        ++state.held;
        State::armTimer(state_);
        return;
      }
    } else {
      state.flushHeld();
      state.hasLast = true;
      state.lastKind = kind;
      state.lastTexts = texts;
      state.repeats = 0;
    }
    state.print(kind, joinTexts(texts));
  } catch (...) {
    // Printing never fails the caller.
  }
}

Logger createLogger(Console& console, std::string tag) {
  return Logger(std::make_shared<Logger::State>(console, std::move(tag)));
}

}  // namespace cairnfield::log
