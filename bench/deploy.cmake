# Deploy benchmark (included from bench/CMakeLists.txt): the outage of a server project while a
# deploy switches it to a new release, from the stop of its old process to the end of the web
# front's reload, with the deployer's 3000 ms settle time beside a settle time of 0. Runs the real
# Git fixture, mise, Node.js and Caddy on its fixed ports, under the tests' ports lock.
cairnfield_benchmark(bench_deploy ${CMAKE_CURRENT_LIST_DIR}/deploy_bench.cpp)
target_link_libraries(bench_deploy PRIVATE test_deploy_world)
