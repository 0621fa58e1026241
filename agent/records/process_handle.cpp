#include "agent/records/process_handle.hpp"

#include "agent/records/record_json.hpp"

#include <limits>

namespace cairnfield::records {
namespace {

constexpr rules::Number kPidRule{.whole = true, .min = 1, .max = std::numeric_limits<int>::max()};
constexpr rules::Number kStartedAtRule{};

}  // namespace

ProcessHandle ProcessHandle::check(Checker& checker, const Json& value) {
  const Fields fields(checker, value);
  ProcessHandle handle;
  const double pid = fields.required("pid", kPidRule);
  // A pid that broke its rule (already reported) is not converted, so the cast stays defined.
  if (pid >= 1 && pid <= std::numeric_limits<int>::max()) handle.pid = static_cast<int>(pid);
  handle.startedAt = fields.required("startedAt", kStartedAtRule);
  return handle;
}

Json ProcessHandle::toJson() const {
  Json object = Json::object();
  putField(object, "pid", pid);
  putField(object, "startedAt", startedAt);
  return object;
}

}  // namespace cairnfield::records
