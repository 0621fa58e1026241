# End-to-end benchmarks (included from bench/CMakeLists.txt): the idle daemon's memory with 10 projects deployed
# beside an idle Node.js, the product launcher's start-up beside the same generic launcher packed with Node.js, and a commit's
# way to being served, split into its phases. Runs the built agent, packer and development service, found
# beside the benchmark at the top of the build directory (the product launcher is part of the default build),
# and Caddy on its fixed ports under the tests' ports lock; the world they make is bench/product_world.hpp.
cairnfield_benchmark(bench_daemon ${CMAKE_CURRENT_LIST_DIR}/daemon_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/product_world.cpp)
target_link_libraries(bench_daemon PRIVATE test_support agent_processes agent_caddy)
add_dependencies(bench_daemon cairnfield-agent cairnfield-pack cairnfield-devservice)
