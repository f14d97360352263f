# shellcheck shell=sh
# Sourced by the build scripts: cmake --build and ctest run as many jobs at
# once as the machine has cores (nproc), unless CMAKE_BUILD_PARALLEL_LEVEL
# or CTEST_PARALLEL_LEVEL already say how many. The presets hold no number
# so that they fit whatever machine runs them.
: "${CMAKE_BUILD_PARALLEL_LEVEL:=$(nproc)}"
: "${CTEST_PARALLEL_LEVEL:=$(nproc)}"
export CMAKE_BUILD_PARALLEL_LEVEL CTEST_PARALLEL_LEVEL
