# Launcher benchmarks (included from bench/CMakeLists.txt): start-up cost of packed launchers against the
# programs they carry, and unpack-and-verify throughput against `gzip -dc | sha256sum` on the same payload.
# The executables they run (cairnfield, cairnfield-agent, cairnfield-pack) are found beside the benchmark at the
# top of the build directory; the product launcher is part of the default build.
add_executable(bench_launcher ${CMAKE_CURRENT_LIST_DIR}/launcher_bench.cpp)
target_link_libraries(bench_launcher PRIVATE launcher_core benchmark::benchmark)
add_dependencies(bench_launcher cairnfield-pack cairnfield-launcher-stub)
