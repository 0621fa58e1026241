# Deploy benchmark (included from bench/CMakeLists.txt): what a client asking through Caddy every 10 ms
# sees of a server project while a deploy switches it to a good release (the deployer's 3000 ms settle
# time beside a settle time of 0: failed answers, the longest wait against the new application's own
# start-up, build end to its first answer), and while a release that exits at start or never listens
# gives way to the previous release (failed answers, the longest stretch without an answer, the
# failure's discovery to the previous release's first answer against its start-up). Runs the real Git
# fixture, mise, Node.js and Caddy on its fixed ports, under the tests' ports lock.
cairnfield_benchmark(bench_deploy ${CMAKE_CURRENT_LIST_DIR}/deploy_bench.cpp)
target_link_libraries(bench_deploy PRIVATE test_deploy_world)
