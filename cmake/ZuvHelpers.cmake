# zuv_program(<name> SOURCES ...): a program placed in <build>/src and
# installed to <prefix>/src, finding the core library and plug-ins beside it
# (and nowhere else: see the core library's runpath in src/CMakeLists.txt).
function(zuv_program name)
    cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${P_SOURCES})
    target_link_libraries(${name} PRIVATE ${P_LIBS})
    set_target_properties(${name} PROPERTIES
        RUNTIME_OUTPUT_DIRECTORY ${ZUV_RUNTIME_DIR}
        BUILD_WITH_INSTALL_RPATH ON
        INSTALL_RPATH "$ORIGIN")
    install(TARGETS ${name} RUNTIME DESTINATION src)
endfunction()

# zuv_channel_output_plugin(<type> SOURCES ...): a channel-output plug-in
# library named libzuv-co-<type>.so, loaded by output type at run time.
# SHARED makes it a library other plug-ins can link to (its soname is its
# file name, so the loader shares the one copy the daemon opened).
# LAYER <library>: the plug-in's sources see only the headers that library
# sees (its folder and the folders below), not the whole core.
function(zuv_channel_output_plugin type)
    cmake_parse_arguments(P "NO_INSTALL;SHARED" "LAYER" "SOURCES;LIBS" ${ARGN})
    set(target zuv-co-${type})
    if(P_SHARED)
        add_library(${target} SHARED ${P_SOURCES})
    else()
        add_library(${target} MODULE ${P_SOURCES})
    endif()
    if(P_LAYER)
        target_link_libraries(${target} PRIVATE $<LINK_ONLY:zuvd-core> ${P_LIBS})
        target_include_directories(${target} PRIVATE $<TARGET_PROPERTY:${P_LAYER},INTERFACE_INCLUDE_DIRECTORIES>)
    else()
        target_link_libraries(${target} PRIVATE zuvd-core ${P_LIBS})
    endif()
    if(ZUV_LINK_NO_UNDEFINED)
        target_link_options(${target} PRIVATE -Wl,--no-undefined)
    endif()
    set_target_properties(${target} PROPERTIES
        PREFIX "lib"
        LIBRARY_OUTPUT_DIRECTORY ${ZUV_RUNTIME_DIR}
        BUILD_WITH_INSTALL_RPATH ON
        INSTALL_RPATH "$ORIGIN")
    if(NOT P_NO_INSTALL)
        install(TARGETS ${target} LIBRARY DESTINATION src)
    endif()
endfunction()

# The tests' precompiled header (clang trees only, see below).
set(ZUV_TEST_PCH_HEADER tests/support/PrecompiledTest.h)

# How all test code is compiled (test binaries, the support objects they
# share and the support library).
function(zuv_test_code_options target)
    # Test code is mostly GoogleTest templates: optimising it in the sanitizer
    # build doubles its compile time and speeds up nothing that matters.
    target_compile_options(${target} PRIVATE $<$<CONFIG:Debug>:-O0>)
    # The product code carries the undefined-behaviour checks; in test code
    # they cost a quarter of its compile time and find nothing of the
    # product's.
    if(ZUV_SANITIZE MATCHES "undefined")
        target_compile_options(${target} PRIVATE -fno-sanitize=undefined)
    endif()
    # No fuzzer links test code: its coverage counters and comparison hooks
    # cost a fifth of its compile time and slow every test down.
    if(ZUV_BUILD_FUZZ)
        target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
    endif()
    # A unity batch includes test files into one another, so GCC takes the
    # fixtures in their anonymous namespaces for types of a header.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
    # GoogleTest, jsoncpp and the standard headers are parsed once, into one
    # precompiled header that all test code reuses (clang: 40% off a test
    # unit; GCC's were measured slower here). Reuse needs the same options
    # and no macro the header's unit lacks, so the header's unit is compiled
    # with these options and only the definitions every test unit has.
    # Test code only goes into the test programs: compiled as for a program
    # (-fPIE, not a library's -fPIC), the support objects and libraries can
    # reuse the programs' precompiled header.
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "EXECUTABLE")
        set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
        target_compile_options(${target} PRIVATE -fPIE)
    endif()
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        if(NOT TARGET zuv_test_pch)
            add_library(zuv_test_pch OBJECT ${CMAKE_SOURCE_DIR}/tests/support/PrecompiledTest.cpp)
            target_link_libraries(zuv_test_pch PRIVATE zuvd-core GTest::gtest GTest::gmock)
            target_include_directories(zuv_test_pch PRIVATE ${CMAKE_SOURCE_DIR}/tests)
            set_property(TARGET zuv_test_pch PROPERTY ZUV_PCH_OWNER ON)
            zuv_test_code_options(zuv_test_pch)
            target_precompile_headers(zuv_test_pch PRIVATE ${CMAKE_SOURCE_DIR}/${ZUV_TEST_PCH_HEADER})
        endif()
        get_target_property(owner ${target} ZUV_PCH_OWNER)
        if(NOT owner)
            target_precompile_headers(${target} REUSE_FROM zuv_test_pch)
        endif()
    endif()
endfunction()

# Compile settings shared by test binaries and the support objects they share.
function(zuv_test_compile_settings target)
    target_link_libraries(${target} PRIVATE zuvd-core GTest::gtest GTest::gmock)
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    zuv_test_code_options(${target})
endfunction()

# What every test runs with: the source and build trees, and the tools
# setup.sh installs in Debian's own directories first on the path. A python3
# found earlier on a developer's path may lack the modules the tests use
# (python3-astral) or be a version manager's shim, whose shell start-up cost
# about a second a call on a busy machine, and the tests make hundreds.
set(ZUV_TEST_PATH "/usr/sbin:/usr/bin:/sbin:/bin")
set(ZUV_TEST_ENVIRONMENT
    "ZUV_SOURCE_DIR=${CMAKE_SOURCE_DIR}" "ZUV_BUILD_DIR=${CMAKE_BINARY_DIR}" "PATH=${ZUV_TEST_PATH}")
find_program(ZUV_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)

# zuv_test(<name> SOURCES ... [LIBS ...] [NO_UNITY] [SHARDS <n>] [COST <seconds>]):
# one GoogleTest binary per area, placed in <build>/tests so the installation
# directory resolves to <build>.
# SHARDS: the binary's tests are run as n ctest entries <name>_shard<i> of
# about as many tests each (GoogleTest's own sharding), so that ctest runs a
# long binary's parts side by side; each part must pass alone.
# COST: about how long the whole binary runs. A fresh tree has no timings of
# earlier runs, and ctest starts the costliest tests first: a long test that
# starts last would be the run's long tail.
function(zuv_test name)
    cmake_parse_arguments(P "NO_UNITY" "TIMEOUT;SHARDS;COST" "SOURCES;LIBS;LABELS" ${ARGN})
    # Support files that several binaries share (harnesses, helpers, the
    # private-namespace environment) are compiled once, as object libraries
    # of their own, instead of once per binary.
    set(own_sources)
    set(shared_objects)
    foreach(src IN LISTS P_SOURCES)
        get_filename_component(file ${src} NAME)
        if(file MATCHES "(Support|Helpers|Harness|Environment)\\.cpp$")
            get_filename_component(path ${src} ABSOLUTE)
            file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${path})
            string(MAKE_C_IDENTIFIER "zuv_testobj_${rel}" objects)
            if(NOT TARGET ${objects})
                add_library(${objects} OBJECT ${path})
                zuv_test_compile_settings(${objects})
                target_link_libraries(${objects} PRIVATE ${P_LIBS})
            endif()
            list(APPEND shared_objects ${objects})
        else()
            list(APPEND own_sources ${src})
        endif()
    endforeach()
    add_executable(${name} ${own_sources})
    target_link_libraries(${name} PRIVATE ${shared_objects} GTest::gtest_main ${P_LIBS})
    zuv_test_compile_settings(${name})
    # Test files are mostly GoogleTest templates and headers: compiled in
    # batches they share that work (names local to one file must differ
    # between the files of one binary).
    if(NOT P_NO_UNITY)
        set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    endif()
    set_target_properties(${name} PROPERTIES
        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
        BUILD_RPATH "$ORIGIN/../src")
    if(NOT P_TIMEOUT)
        set(P_TIMEOUT 300)
    endif()
    set(shards 1)
    if(P_SHARDS)
        set(shards ${P_SHARDS})
    endif()
    math(EXPR last "${shards} - 1")
    foreach(index RANGE ${last})
        if(shards EQUAL 1)
            set(entry ${name})
            set(environment "${ZUV_TEST_ENVIRONMENT}")
        else()
            math(EXPR number "${index} + 1")
            set(entry ${name}_shard${number})
            set(environment "${ZUV_TEST_ENVIRONMENT};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index}")
        endif()
        add_test(NAME ${entry} COMMAND ${name})
        set_tests_properties(${entry} PROPERTIES TIMEOUT ${P_TIMEOUT} ENVIRONMENT "${environment}")
        if(P_LABELS)
            set_tests_properties(${entry} PROPERTIES LABELS "${P_LABELS}")
        endif()
        if(P_COST)
            math(EXPR cost "${P_COST} / ${shards}")
            set_tests_properties(${entry} PROPERTIES COST ${cost})
        endif()
    endforeach()
endfunction()

# zuv_bench(<name> SOURCES ...): a Google Benchmark program in <build>/bench.
# Test support files it names are taken from the test build when there is
# one (the support library, or the objects zuv_test shares) instead of being
# compiled again.
function(zuv_bench name)
    cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
    set(own_sources)
    set(test_objects)
    if(TARGET zuv_testsupport)
        get_target_property(support_sources zuv_testsupport SOURCES)
        list(TRANSFORM support_sources PREPEND ${CMAKE_SOURCE_DIR}/tests/)
    endif()
    foreach(src IN LISTS P_SOURCES)
        get_filename_component(path ${src} ABSOLUTE)
        file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${path})
        string(MAKE_C_IDENTIFIER "zuv_testobj_${rel}" objects)
        if(TARGET ${objects})
            list(APPEND test_objects ${objects})
        elseif(TARGET zuv_testsupport AND path IN_LIST support_sources)
            list(APPEND test_objects zuv_testsupport)
        else()
            list(APPEND own_sources ${src})
        endif()
    endforeach()
    list(REMOVE_DUPLICATES test_objects)
    add_executable(${name} ${own_sources})
    target_link_libraries(${name} PRIVATE ${test_objects} zuvd-core benchmark::benchmark ${P_LIBS})
    # Compiled as test code: in a Debug tree (the sanitizer build, where the
    # benchmarks are built so that none rots, never run) that is -O0, no
    # undefined-behaviour or coverage instrumentation, and the test code's
    # precompiled header; a Release tree, where they are run, optimises them
    # as it does the product.
    target_link_libraries(${name} PRIVATE GTest::gtest)
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    zuv_test_code_options(${name})
    set_target_properties(${name} PROPERTIES
        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench
        BUILD_RPATH "$ORIGIN/../src")
endfunction()

# zuv_layer(<target>): makes <target> the library of the source folder it is
# declared in. Its users see the folder's headers by their basenames; a
# folder sees only the folders its library links (the lower ones), so an
# include from a higher folder does not compile. Records the folder so that
# zuv_pending_upward can name it and the header check can find its flags.
function(zuv_layer target)
    file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
        target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR} ${ARGN})
    else()
        target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${ARGN})
    endif()
    set_property(GLOBAL PROPERTY ZUV_LAYER_${folder} ${target})
    set_property(GLOBAL APPEND PROPERTY ZUV_LAYER_FOLDERS ${folder})
endfunction()

# zuv_pending_upward(<target> <higher folder> [HEADER]): lets <target> include
# the headers of a folder above it. Only cmake/PendingUpward.cmake calls it:
# each call is an upward include still to be replaced by an interface.
# HEADER: the include sits in a header, so the target's users need the
# folder too.
function(zuv_pending_upward target folder)
    get_property(higher GLOBAL PROPERTY ZUV_LAYER_${folder})
    if(NOT higher)
        message(FATAL_ERROR "zuv_pending_upward: no library for the folder ${folder}")
    endif()
    target_include_directories(${target} PRIVATE $<TARGET_PROPERTY:${higher},INTERFACE_INCLUDE_DIRECTORIES>)
    if("HEADER" IN_LIST ARGN)
        target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR}/src/${folder})
    endif()
endfunction()

# zuv_shared_sanitizer_runtime(<target>): under clang the sanitizer runtime
# is linked into each program, where it starts before a preloaded library
# (the tests' faketime) can initialise and the two wait on each other; as a
# shared library it starts in load order, as GCC's does.
function(zuv_shared_sanitizer_runtime target)
    if(ZUV_SANITIZE MATCHES "address" AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.asan-x86_64.so
            OUTPUT_VARIABLE runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
        get_filename_component(runtime_dir ${runtime} DIRECTORY)
        target_link_options(${target} PRIVATE -shared-libasan "LINKER:-rpath,${runtime_dir}")
    endif()
endfunction()

# zuv_late_library(<name> SOURCES ... LAYER <library> [LIBS ...]): a library
# the core opens the first time something needs it (LateLibrary), so the
# libraries it links stay out of a daemon that never does. Named lib<name>.so
# with that soname, placed and installed beside zuvd; tests link it like any
# library and share the copy the daemon opens. LAYER as for plug-ins.
function(zuv_late_library name)
    cmake_parse_arguments(P "" "LAYER" "SOURCES;LIBS" ${ARGN})
    add_library(${name} SHARED ${P_SOURCES})
    target_link_libraries(${name} PRIVATE $<LINK_ONLY:zuvd-core> ${P_LIBS})
    target_include_directories(${name} PRIVATE $<TARGET_PROPERTY:${P_LAYER},INTERFACE_INCLUDE_DIRECTORIES>)
    if(ZUV_LINK_NO_UNDEFINED)
        target_link_options(${name} PRIVATE -Wl,--no-undefined)
    endif()
    set_target_properties(${name} PROPERTIES
        LIBRARY_OUTPUT_DIRECTORY ${ZUV_RUNTIME_DIR}
        BUILD_WITH_INSTALL_RPATH ON
        INSTALL_RPATH "$ORIGIN")
    install(TARGETS ${name} LIBRARY DESTINATION src)
    # Built with zuvd, so whatever runs the daemon finds it (see
    # src/CMakeLists.txt).
    set_property(GLOBAL APPEND PROPERTY ZUV_LATE_LIBRARIES ${name})
endfunction()
