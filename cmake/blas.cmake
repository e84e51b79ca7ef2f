# The BLAS behind every matrix product: any library with the CBLAS interface (cblas.h,
# cblas_sgemv, cblas_sgemm), best one that starts no threads of its own. Defines the interface
# target vk_blas. The first of these that is found is used:
#   1. VK_BLAS_LIBRARIES and VK_BLAS_INCLUDE_DIR, when given;
#   2. Debian's serial OpenBLAS (libopenblas-serial-dev), linked statically: its shared library
#      has the soname of the pthread build, which the loader would pick instead, and which
#      starts threads when it loads;
#   3. pkg-config's openblas, then cblas;
#   4. CMake's FindBLAS (BLA_VENDOR chooses among several), with the cblas.h beside it.
include(CheckSymbolExists)

set(VK_BLAS_LIBRARIES "" CACHE STRING "BLAS libraries to link; found when empty")
set(VK_BLAS_INCLUDE_DIR "" CACHE PATH "Directory of the BLAS's cblas.h; found when empty")
set(VK_BLAS_HINT
  "Install a CBLAS, best an OpenBLAS built without threads of its own:\n"
  "  Debian, Ubuntu: apt install libopenblas-serial-dev\n"
  "  Fedora, RHEL:   dnf install openblas-devel\n"
  "  conda:          conda install openblas\n"
  "or name one:\n"
  "  -DVK_BLAS_LIBRARIES=/path/libopenblas.a -DVK_BLAS_INCLUDE_DIR=/path/include\n"
  "  (through pip: --config-settings=cmake.define.VK_BLAS_LIBRARIES=...)\n"
  "or choose among those installed with -DBLA_VENDOR=... (CMake's FindBLAS).")

set(vk_blas_source "given")
if(NOT VK_BLAS_LIBRARIES)
  set(vk_serial_dir /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/openblas-serial)
  find_library(VK_DEBIAN_SERIAL_OPENBLAS NAMES libopenblas.a HINTS ${vk_serial_dir}
               NO_DEFAULT_PATH)
  find_path(VK_DEBIAN_SERIAL_OPENBLAS_INCLUDE cblas.h
            HINTS /usr/include/${CMAKE_LIBRARY_ARCHITECTURE}/openblas-serial NO_DEFAULT_PATH)
  find_package(PkgConfig QUIET)
  if(VK_DEBIAN_SERIAL_OPENBLAS AND VK_DEBIAN_SERIAL_OPENBLAS_INCLUDE)
    set(vk_blas_source "Debian's serial OpenBLAS")
    set(VK_BLAS_LIBRARIES ${VK_DEBIAN_SERIAL_OPENBLAS})
    set(vk_blas_include ${VK_DEBIAN_SERIAL_OPENBLAS_INCLUDE})
  elseif(PKG_CONFIG_FOUND)
    pkg_search_module(VK_PC_BLAS QUIET openblas cblas)
  endif()
  if(NOT VK_BLAS_LIBRARIES AND VK_PC_BLAS_FOUND)
    set(vk_blas_source "pkg-config (${VK_PC_BLAS_MODULE_NAME})")
    set(VK_BLAS_LIBRARIES ${VK_PC_BLAS_LINK_LIBRARIES})
    set(vk_blas_include ${VK_PC_BLAS_INCLUDE_DIRS})
  endif()
  if(NOT VK_BLAS_LIBRARIES)
    find_package(BLAS QUIET)
    if(BLAS_FOUND)
      set(vk_blas_source "FindBLAS")
      set(VK_BLAS_LIBRARIES ${BLAS_LIBRARIES})
    endif()
  endif()
endif()
if(VK_BLAS_INCLUDE_DIR)
  set(vk_blas_include ${VK_BLAS_INCLUDE_DIR})
elseif(NOT vk_blas_include)
  find_path(vk_blas_include_found cblas.h
            PATH_SUFFIXES openblas openblas-serial openblas-pthread openblas-openmp cblas)
  if(vk_blas_include_found)
    set(vk_blas_include ${vk_blas_include_found})
  endif()
endif()

if(NOT VK_BLAS_LIBRARIES)
  message(FATAL_ERROR "No BLAS library found.\n" ${VK_BLAS_HINT})
endif()
if(NOT vk_blas_include)
  message(FATAL_ERROR "No cblas.h found for the BLAS ${VK_BLAS_LIBRARIES}.\n" ${VK_BLAS_HINT})
endif()

# The interface itself must link, and OpenBLAS tells its build.
find_package(Threads REQUIRED)
set(CMAKE_REQUIRED_INCLUDES ${vk_blas_include})
set(CMAKE_REQUIRED_LIBRARIES ${VK_BLAS_LIBRARIES} Threads::Threads m)
set(CMAKE_REQUIRED_QUIET ON)
check_symbol_exists(cblas_sgemm cblas.h VK_BLAS_HAS_CBLAS)
check_symbol_exists(openblas_get_config cblas.h VK_BLAS_IS_OPENBLAS)
unset(CMAKE_REQUIRED_INCLUDES)
unset(CMAKE_REQUIRED_LIBRARIES)
unset(CMAKE_REQUIRED_QUIET)
if(NOT VK_BLAS_HAS_CBLAS)
  message(FATAL_ERROR "The BLAS ${VK_BLAS_LIBRARIES} (${vk_blas_source}) with ${vk_blas_include}"
                      "/cblas.h does not link cblas_sgemm.\n" ${VK_BLAS_HINT})
endif()
message(STATUS "BLAS: ${VK_BLAS_LIBRARIES} (${vk_blas_source}), cblas.h in ${vk_blas_include}")

add_library(vk_blas INTERFACE)
target_include_directories(vk_blas SYSTEM INTERFACE ${vk_blas_include})
target_link_libraries(vk_blas INTERFACE ${VK_BLAS_LIBRARIES} Threads::Threads m)
target_compile_definitions(vk_blas INTERFACE VK_BLAS_IS_OPENBLAS=$<BOOL:${VK_BLAS_IS_OPENBLAS}>)
