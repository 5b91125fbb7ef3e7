# The kernels library, talvery_kernels: plain C++ over raw buffers (src/kernels),
# built without Python's or numpy's headers on the include path, so a kernel
# that reaches for them fails to build. The package build and the kernels' own
# C++ tests (tests/cpp) both include this file, so the tests build the library
# exactly as the package does, without needing Python.

get_filename_component(TALVERY_SRC_DIR "${CMAKE_CURRENT_LIST_DIR}/../src" ABSOLUTE)

file(GLOB TALVERY_KERNEL_SOURCES CONFIGURE_DEPENDS ${TALVERY_SRC_DIR}/kernels/*.cpp)
add_library(talvery_kernels STATIC ${TALVERY_KERNEL_SOURCES})
target_include_directories(talvery_kernels PUBLIC ${TALVERY_SRC_DIR})
set_target_properties(talvery_kernels PROPERTIES POSITION_INDEPENDENT_CODE ON)

# Compiler-specific vector code lives in these files only: GCC/Clang vector
# extensions, and AVX2 / AVX-512 variants compiled with target attributes and
# chosen at run time after a CPU check. Numbers must match numpy's bit for
# bit, so they are built without floating-point contraction (the files say
# so too); GCC's note that the vector arguments' ABI changed with AVX is
# beside the point for functions that never cross a library boundary.
set(TALVERY_KERNEL_VECTOR_SOURCES ${TALVERY_SRC_DIR}/kernels/risk_metrics.cpp)
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  message(FATAL_ERROR "talvery's vector kernels (${TALVERY_KERNEL_VECTOR_SOURCES}) need GCC or Clang")
endif()
set_source_files_properties(${TALVERY_KERNEL_VECTOR_SOURCES} PROPERTIES
  COMPILE_OPTIONS "-ffp-contract=off;$<$<CXX_COMPILER_ID:GNU>:-Wno-psabi>")

# Warnings: the package and its tests build clean under these.
set(TALVERY_WARNINGS -Wall -Wextra)
target_compile_options(talvery_kernels PRIVATE ${TALVERY_WARNINGS})
