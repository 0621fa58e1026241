#pragma once
// What the reconciler hands its planned actions to: the three operations of the deployer. The
// agent passes its Deployer through ProjectActionsOf; a test may pass any other implementation.

#include "agent/records/deployment_record.hpp"
#include "agent/records/project.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace cairnfield::deploy {

class ProjectActions {
 public:
  virtual ~ProjectActions() = default;

  // Builds `commitSha` with the project's configuration and puts it live; raises on failure.
  virtual boost::asio::awaitable<void> deploy(records::Project project, std::string commitSha) = 0;
  // Starts the application of `record` again; raises on failure.
  virtual boost::asio::awaitable<void> restart(std::string projectId, records::DeploymentRecord record) = 0;
  // Removes everything of the project; raises on failure.
  virtual boost::asio::awaitable<void> teardown(std::string projectId) = 0;
};

// ProjectActions that forward to `target`'s operations of the same names; `target` must outlive it.
template <class Target>
class ProjectActionsOf final : public ProjectActions {
 public:
  explicit ProjectActionsOf(Target& target) : target_(target) {}

  boost::asio::awaitable<void> deploy(records::Project project, std::string commitSha) override {
    return target_.deploy(std::move(project), std::move(commitSha));
  }
  boost::asio::awaitable<void> restart(std::string projectId, records::DeploymentRecord record) override {
    return target_.restart(std::move(projectId), std::move(record));
  }
  boost::asio::awaitable<void> teardown(std::string projectId) override {
    return target_.teardown(std::move(projectId));
  }

 private:
  Target& target_;
};

}  // namespace cairnfield::deploy
