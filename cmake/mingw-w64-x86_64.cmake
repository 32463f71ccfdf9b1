# Cross build for 64-bit Windows with Debian's mingw-w64. The posix thread flavour is the one whose
# libstdc++ has std::mutex and std::thread in g++ 12.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TESS_MINGW_PREFIX x86_64-w64-mingw32)
find_program(CMAKE_CXX_COMPILER ${TESS_MINGW_PREFIX}-g++-posix REQUIRED)
find_program(CMAKE_C_COMPILER ${TESS_MINGW_PREFIX}-gcc-posix REQUIRED)
find_program(CMAKE_RC_COMPILER ${TESS_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${TESS_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The runtimes are linked in, so a test program runs under Wine without the compiler's DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# The program's third-party libraries: the prefix that scripts/windows-deps.sh prints last. Without it
# only the Windows layers and their tests are built. Only that prefix is searched, and pkg-config reads
# its files alone, never the host's.
set(TESSARINE_WINDOWS_DEPS "" CACHE PATH "the prefix of scripts/windows-deps.sh (its last line)")
if(TESSARINE_WINDOWS_DEPS)
  list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TESSARINE_WINDOWS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${TESSARINE_WINDOWS_DEPS})
  set(ENV{PKG_CONFIG_LIBDIR} "${TESSARINE_WINDOWS_DEPS}/lib/pkgconfig:${TESSARINE_WINDOWS_DEPS}/share/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
if(TESSARINE_WINDOWS_DEPS)
  # Static libraries only, and pkg-config's list of what each needs in turn.
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  set(PKG_CONFIG_ARGN --static)
  set(OPENSSL_USE_STATIC_LIBS ON)
endif()
