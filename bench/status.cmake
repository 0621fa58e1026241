# The `status` command's benchmark (included from bench/CMakeLists.txt): reading and showing a home with 10 and
# with 200 deployed projects, in process and as the whole agent process, beside the agent's bare start-up.
cairnfield_benchmark(bench_status ${CMAKE_CURRENT_LIST_DIR}/status_bench.cpp)
target_link_libraries(bench_status PRIVATE agent_commands test_support)
target_compile_definitions(bench_status PRIVATE CAIRNFIELD_AGENT_PATH="$<TARGET_FILE:cairnfield-agent>")
add_dependencies(bench_status cairnfield-agent)
