#pragma once
// Every record of the service vocabulary in one include.

#include "agent/foundation/agent_records.hpp"
#include "agent/foundation/credentials_records.hpp"
#include "agent/foundation/enumerations.hpp"
#include "agent/foundation/git_token.hpp"
#include "agent/foundation/heartbeat_records.hpp"
#include "agent/foundation/project.hpp"
#include "agent/foundation/project_config.hpp"
#include "agent/foundation/service_records.hpp"
#include "agent/foundation/validation.hpp"
