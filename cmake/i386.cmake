# Toolchain for the product's own width: 32-bit x86 Linux, built on an x86_64 Debian machine with
# multiarch. The compiler is the native one with -m32; libraries and pkg-config files come from the
# i386 multiarch folders that `tools/setup.sh` fills.
#
#   cmake -S . -B build-i386 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/i386.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")

# Programs built here run on this machine as they are: where the kernel cannot start 32-bit
# programs itself, setup.sh has the user-mode emulator registered for them.

# Search the i386 folders for libraries and packages, never the x86_64 ones.
set(CMAKE_SYSTEM_LIBRARY_PATH /usr/lib/i386-linux-gnu /lib/i386-linux-gnu)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu
                      /usr/lib/x86_64-linux-gnu/cmake /usr/lib/x86_64-linux-gnu/pkgconfig)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# libgcrypt's development files cannot be installed for two architectures at once; setup.sh
# unpacks the i386 ones here, and the crypto stand-in takes its headers and library from it.
set(KW_I386_GCRYPT_ROOT /opt/kwlnrecall-i386 CACHE PATH "Unpacked i386 libgcrypt development files")
