// The agent's intake of JSON from the service and from its state directory: parseJson (with its
// nesting limit), then the record that the first byte selects. A value that parses is written
// back and read again unchanged; a record that validates, written as its file text and read
// back, validates again and is equal.

#include <chrono>
#include <optional>
#include <stdexcept>

#include "agent/base/json.hpp"
#include "agent/commands/device_replies.hpp"
#include "agent/records/deep_equal.hpp"
#include "agent/records/deployment_record.hpp"
#include "agent/records/records.hpp"
#include "agent/state/build_settings.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using namespace cairnfield;
using fuzz::require;

template <class Record>
void roundTrip(const Json& value) {
  std::optional<Record> record;
  try {
    record = Record::validate(value);
  } catch (const records::ValidationError&) {
    return;
  }
  const Json written = record->toJson();
  const Json reread = parseJson(toFileText(written));
  require(!reread.is_discarded(), "a record's file text is JSON");
  Record again;
  try {
    again = Record::validate(reread);
  } catch (const records::ValidationError& error) {
    std::fprintf(stderr, "%s\n", error.what());
    require(false, "a record that validated validates again once written");
  }
  require(again == *record, "a record written and read back is equal");
  require(deepEqual(again.toJson(), written), "a record written and read back writes the same JSON");
}

void deviceCode(const Json& value) {
  try {
    const cli::DeviceCode code = cli::readDeviceCode(value);
    constexpr std::chrono::milliseconds kLongest = std::chrono::seconds(1'000'000'000);
    require(code.expiresIn.count() >= 0 && code.expiresIn <= kLongest, "expires_in within its clamp");
    require(code.interval.count() >= 0 && code.interval <= kLongest, "interval within its clamp");
  } catch (const std::runtime_error&) {
  }
}

void deviceToken(const Json& value) {
  // A time of arrival within the years the agent runs in.
  constexpr records::Instant kArrival{std::chrono::milliseconds(1'796'292'000'000)};
  roundTrip<records::SessionCredentials>(cli::sessionFromTokenReply(value, kArrival));
}

void buildSettings(const Json& value) {
  try {
    const BuildSettings settings = BuildSettings::fromJson(value);
    require(!settings.authBaseUrl.empty() && !settings.caddyReleaseBase.empty(), "settings hold their URLs");
    (void)settings.developmentMode();
  } catch (const std::runtime_error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Json value = parseJson(fuzz::asText(data + 1, size - 1));
  if (value.is_discarded()) return 0;
  const Json again = parseJson(toCompactText(value));
  require(!again.is_discarded() && again == value, "JSON written compactly reads back equal");

  // Seeds start with the digit of their kind.
  switch (static_cast<std::uint8_t>(data[0] - '0')) {
    case 0:
      roundTrip<records::HeartbeatReply>(value);
      break;
    case 1:
      roundTrip<records::RegisterReply>(value);
      break;
    case 2:
      deviceCode(value);
      break;
    case 3:
      deviceToken(value);
      break;
    case 4:
      roundTrip<records::SessionCredentials>(value);
      break;
    case 5:
      roundTrip<records::GitToken>(value);
      break;
    case 6:
      roundTrip<records::AgentIdentity>(value);
      break;
    case 7:
      roundTrip<records::AssignmentsRecord>(value);
      break;
    case 8:
      roundTrip<records::DeploymentsFile>(value);
      break;
    case 9:
      buildSettings(value);
      break;
    default:
      break;
  }
  return 0;
}
