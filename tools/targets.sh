# The build of each target, shared by tools/test.sh and tools/demo.sh so that both configure a build
# folder the same way and neither undoes what the other built. Sourced, with root set to the
# checkout.
#
# kw_target <target>: sets kw_build (the build folder) and kw_config (the cmake arguments).
#   x86_64  the development build, into build/ (KW_BUILD_DIR overrides): full debug information,
#           one CTest entry per test case
#   i386    the product's host width, into build-i386/ (cmake/i386.cmake), at -O2 as shipped
#   san     x86_64 under AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer, into
#           build-san/ (KW_SANITIZE=ON), at -O1 as the sanitizers' guides advise: it halves the
#           compile time of the instrumented build and keeps the reports' stacks exact
#   tsan    x86_64 under ThreadSanitizer, into build-tsan/ (KW_TSAN=ON), at -O1 like san and
#           for the same reasons; not a CI target
# The two CI targets carry line tables only (-g1): enough for every stack a failure prints, at
# two thirds of the compile time of full debug information. Their test programs run as a few
# CTest entries per program (KW_TEST_SPLIT=program, cmake/KwTests.cmake). The sanitizer build
# leaves out what the i386 build already builds and checks the same way at any width: the
# benchmarks and the code generators' own tests.
kw_target() {
  case "$1" in
    x86_64)
      kw_build=${KW_BUILD_DIR:-$root/build}
      kw_config=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
      ;;
    i386)
      kw_build=$root/build-i386
      kw_config=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE="$root/cmake/i386.cmake"
                 -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
                 -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
                 -DKW_TEST_SPLIT=program)
      ;;
    san | tsan)
      kw_build=$root/build-$1
      local sanitizer=-DKW_SANITIZE=ON
      [ "$1" = san ] || sanitizer=-DKW_TSAN=ON
      kw_config=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "$sanitizer"
                 -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
                 -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
                 -DKW_TEST_SPLIT=program -DKW_BENCH=OFF -DKW_TOOL_TESTS=OFF)
      ;;
    *)
      return 1
      ;;
  esac
}
