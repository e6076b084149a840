# The one toolchain of every build here: clang with its integrated assembler,
# linking with lld. The flags stand in the *_INIT variables so that CMake's
# own compiler identification and its checks, which link test programs before
# any add_link_options() applies, link with lld too; compile-only commands
# would otherwise warn that -fuse-ld goes unused.
if(NOT CMAKE_C_COMPILER)
  set(CMAKE_C_COMPILER clang)
endif()
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER clang++)
endif()
set(CMAKE_C_FLAGS_INIT "-fuse-ld=lld -fintegrated-as -Wno-unused-command-line-argument")
set(CMAKE_CXX_FLAGS_INIT "-fuse-ld=lld -fintegrated-as -Wno-unused-command-line-argument")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-fuse-ld=lld")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-fuse-ld=lld")
