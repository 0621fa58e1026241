#pragma once
// A console whose messages are kept in memory, for tests that check what the agent logs.

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>

#include "agent/log/console.hpp"
#include "agent/log/logger.hpp"

namespace cairnfield::testing {

class CaptureConsole {
 public:
  // A plain-style console ("[kind] [tag] text") on `loop`.
  explicit CaptureConsole(boost::asio::io_context& loop, log::ConsoleStyle style = plainStyle())
      : sink_(new Sink), console_(loop, style, std::unique_ptr<log::ConsoleSink>(sink_)) {}

  static log::ConsoleStyle plainStyle() {
    log::ConsoleStyle style;
    style.plain = true;
    return style;
  }

  log::Logger logger(std::string tag) { return log::createLogger(console_, std::move(tag)); }
  log::Console& console() { return console_; }

  // Everything written to standard output and standard error so far.
  const std::string& out() const { return sink_->out; }
  const std::string& err() const { return sink_->err; }

 private:
  struct Sink : log::ConsoleSink {
    std::string out;
    std::string err;
    void write(log::Stream stream, std::string_view text) override {
      (stream == log::Stream::out ? out : err).append(text);
    }
    int width() override { return 0; }
    std::string timeOfDay() override { return "10:42:07 AM"; }
  };

  Sink* sink_;  // owned by console_
  log::Console console_;
};

}  // namespace cairnfield::testing
