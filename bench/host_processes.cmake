# Host benchmarks (included from bench/CMakeLists.txt), each beside its floor in one run: stopping a
# process that ends on SIGTERM against kill and waitpid, scanning /proc for tagged processes among
# 1,000 others against reading every environ file, and reusing an existing release against one
# bare `git rev-parse HEAD`.
cairnfield_benchmark(bench_host_processes ${CMAKE_CURRENT_LIST_DIR}/host_processes_bench.cpp)
target_link_libraries(bench_host_processes PRIVATE agent_processes)

cairnfield_benchmark(bench_release_workspace ${CMAKE_CURRENT_LIST_DIR}/release_workspace_bench.cpp)
target_link_libraries(bench_release_workspace PRIVATE agent_deploy test_support)
