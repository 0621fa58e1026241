# The whole agent at scale (included from bench/CMakeLists.txt): 10 projects beside 200, each from the daemon's
# start to every project live (with a plain Node.js server's answer times meanwhile, and at 200 without the
# build bound too), an idle reconcile pass's time and CPU, a new head to served, Caddy's validate and reload,
# the idle agent's memory and `cairnfield status`. Runs the built agent, packer and development service found
# beside the benchmark, and Caddy on its fixed ports under the tests' ports lock (bench/product_world.hpp).
cairnfield_benchmark(bench_scale ${CMAKE_CURRENT_LIST_DIR}/scale_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/product_world.cpp)
target_link_libraries(bench_scale PRIVATE test_support agent_processes agent_caddy)
add_dependencies(bench_scale cairnfield-agent cairnfield-pack cairnfield-devservice)
