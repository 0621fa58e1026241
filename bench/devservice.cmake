# Development service benchmark (included from bench/CMakeLists.txt): 1,000 registered machines posting a
# heartbeat each at once, every one on its own loopback connection, beside one machine beating alone.
cairnfield_benchmark(bench_devservice ${CMAKE_CURRENT_LIST_DIR}/devservice_bench.cpp)
target_link_libraries(bench_devservice PRIVATE test_support)
