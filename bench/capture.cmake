# Screen capture: the diff encoder on a synthetic desktop, the bare JPEG
# encode it is measured against, and the platform's screen grabs (MIT-SHM
# grabs under Xvfb on X11).
add_executable(velto_bench_capture
  ${CMAKE_CURRENT_LIST_DIR}/capture_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capture_${VELTO_DESKTOP}_bench.cpp
)
target_include_directories(velto_bench_capture PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(velto_bench_capture PRIVATE
  velto_capture_platform velto_testutil PkgConfig::TURBOJPEG benchmark::benchmark_main)
