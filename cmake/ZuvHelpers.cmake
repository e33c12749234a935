# zuv_program(<name> SOURCES ...): a program placed in <build>/src and
# installed to <prefix>/src, finding the core library and plug-ins beside it.
function(zuv_program name)
    cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${P_SOURCES})
    target_link_libraries(${name} PRIVATE ${P_LIBS})
    set_target_properties(${name} PROPERTIES
        RUNTIME_OUTPUT_DIRECTORY ${ZUV_RUNTIME_DIR}
        BUILD_RPATH "$ORIGIN"
        INSTALL_RPATH "$ORIGIN")
    install(TARGETS ${name} RUNTIME DESTINATION src)
endfunction()

# zuv_channel_output_plugin(<type> SOURCES ...): a channel-output plug-in
# library named libzuv-co-<type>.so, loaded by output type at run time.
# SHARED makes it a library other plug-ins can link to (its soname is its
# file name, so the loader shares the one copy the daemon opened).
function(zuv_channel_output_plugin type)
    cmake_parse_arguments(P "NO_INSTALL;SHARED" "" "SOURCES;LIBS" ${ARGN})
    set(target zuv-co-${type})
    if(P_SHARED)
        add_library(${target} SHARED ${P_SOURCES})
    else()
        add_library(${target} MODULE ${P_SOURCES})
    endif()
    target_link_libraries(${target} PRIVATE zuvd-core ${P_LIBS})
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
    set_target_properties(${target} PROPERTIES
        PREFIX "lib"
        LIBRARY_OUTPUT_DIRECTORY ${ZUV_RUNTIME_DIR}
        BUILD_RPATH "$ORIGIN"
        INSTALL_RPATH "$ORIGIN")
    if(NOT P_NO_INSTALL)
        install(TARGETS ${target} LIBRARY DESTINATION src)
    endif()
endfunction()

# zuv_test(<name> SOURCES ... [LIBS ...]): one GoogleTest binary per area,
# placed in <build>/tests so the installation directory resolves to <build>.
function(zuv_test name)
    cmake_parse_arguments(P "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${P_SOURCES})
    target_link_libraries(${name} PRIVATE zuvd-core GTest::gtest GTest::gmock GTest::gtest_main ${P_LIBS})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    # Test code is mostly GoogleTest templates: optimising it in the sanitizer
    # build doubles its compile time and speeds up nothing that matters.
    target_compile_options(${name} PRIVATE $<$<CONFIG:Debug>:-O0>)
    set_target_properties(${name} PROPERTIES
        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
        BUILD_RPATH "$ORIGIN/../src")
    if(NOT P_TIMEOUT)
        set(P_TIMEOUT 300)
    endif()
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${P_TIMEOUT}
        ENVIRONMENT "ZUV_SOURCE_DIR=${CMAKE_SOURCE_DIR};ZUV_BUILD_DIR=${CMAKE_BINARY_DIR}")
    if(P_LABELS)
        set_tests_properties(${name} PROPERTIES LABELS "${P_LABELS}")
    endif()
endfunction()

# zuv_bench(<name> SOURCES ...): a Google Benchmark program in <build>/bench.
function(zuv_bench name)
    cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${P_SOURCES})
    target_link_libraries(${name} PRIVATE zuvd-core benchmark::benchmark ${P_LIBS})
    set_target_properties(${name} PROPERTIES
        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench
        BUILD_RPATH "$ORIGIN/../src")
endfunction()
