# Web front benchmark (included from bench/CMakeLists.txt): one deploy-style change of the web front
# (write a site file, validate, reload the running Caddy) with 1 and with 100 site files, beside
# `caddy reload` run by hand on the same files (the floor) and `caddy validate` plus `caddy reload` by
# hand. Runs the machine's Caddy on its fixed ports, under the tests' ports lock.
cairnfield_benchmark(bench_web_front ${CMAKE_CURRENT_LIST_DIR}/web_front_bench.cpp)
target_link_libraries(bench_web_front PRIVATE agent_caddy agent_installer test_support)
