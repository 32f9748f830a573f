# System and PyPI dependencies of the engine.
find_package(Python 3.11 REQUIRED COMPONENTS Interpreter Development.Module OPTIONAL_COMPONENTS Development.Embed)
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(BLOSC REQUIRED IMPORTED_TARGET blosc)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2)
pkg_check_modules(SPNG REQUIRED IMPORTED_TARGET spng)
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)

# wgpu-native ships inside the PyPI wheel `wgpu`: headers and the shared library live in
# wgpu/resources of the installed package.
if(NOT WGPU_RESOURCES_DIR)
  execute_process(
    COMMAND ${Python_EXECUTABLE} -c
            "import importlib.util, os; s = importlib.util.find_spec('wgpu'); print(os.path.join(os.path.dirname(s.origin), 'resources'))"
    OUTPUT_VARIABLE WGPU_RESOURCES_DIR OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _wgpu_rc)
  if(NOT _wgpu_rc EQUAL 0 OR NOT EXISTS "${WGPU_RESOURCES_DIR}/webgpu.h")
    message(FATAL_ERROR "The Python package `wgpu` is not installed (run scripts/setup.sh)")
  endif()
endif()
set(WGPU_RESOURCES_DIR "${WGPU_RESOURCES_DIR}" CACHE PATH "wgpu/resources of the installed wheel")
set(WGPU_NATIVE_LIBRARY "${WGPU_RESOURCES_DIR}/libwgpu_native-release.so")
# The library has no SONAME; linking it by file name records just that name, which the
# rpath then resolves (the package directory once installed, the wheel's folder in the build tree).
# The headers are copied into the build tree: the wheel's folder differs between builds (pip's
# isolated build environments are temporary), and an include path inside the build tree keeps
# the compile commands, and so ccache's hits, the same wherever wgpu is installed.
foreach(header webgpu.h wgpu.h)
  configure_file(${WGPU_RESOURCES_DIR}/${header} ${CMAKE_BINARY_DIR}/wgpu_include/${header} COPYONLY)
endforeach()
add_library(wgpu_native INTERFACE)
target_include_directories(wgpu_native SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/wgpu_include)
target_link_directories(wgpu_native INTERFACE ${WGPU_RESOURCES_DIR})
target_link_libraries(wgpu_native INTERFACE -l:libwgpu_native-release.so dl)
