# Reconciler benchmarks (included from bench/CMakeLists.txt), side by side in one run: planActions over
# 10,000 projects, and one reconcile pass over 50 projects whose remotes each answer after 200 ms beside
# the same pass over one such project, its floor.
cairnfield_benchmark(bench_reconciler ${CMAKE_CURRENT_LIST_DIR}/reconciler_bench.cpp)
target_link_libraries(bench_reconciler PRIVATE agent_deploy test_support)
