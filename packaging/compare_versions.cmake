# Checks that the product launcher prints the same version as the agent it carries.
# Usage: cmake -DLAUNCHER=... -DAGENT=... -DSETTINGS=... -P compare_versions.cmake
execute_process(COMMAND ${LAUNCHER} --version RESULT_VARIABLE launcher_status OUTPUT_VARIABLE launcher_version
                ERROR_VARIABLE launcher_error)
execute_process(COMMAND ${AGENT} ${SETTINGS} --version RESULT_VARIABLE agent_status OUTPUT_VARIABLE agent_version)
if(NOT launcher_status EQUAL 0 OR NOT agent_status EQUAL 0)
  message(FATAL_ERROR "--version failed: launcher ${launcher_status} (${launcher_error}), agent ${agent_status}")
endif()
if(launcher_version STREQUAL "" OR NOT launcher_version STREQUAL agent_version)
  message(FATAL_ERROR "launcher printed '${launcher_version}', agent printed '${agent_version}'")
endif()
