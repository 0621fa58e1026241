#pragma once
// Every record of the service vocabulary in one include.

#include "agent/records/agent_records.hpp"
#include "agent/records/credentials_records.hpp"
#include "agent/records/enumerations.hpp"
#include "agent/records/git_token.hpp"
#include "agent/records/heartbeat_records.hpp"
#include "agent/records/project.hpp"
#include "agent/records/project_config.hpp"
#include "agent/records/service_records.hpp"
#include "agent/records/validation.hpp"
