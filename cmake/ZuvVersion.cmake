# The version unit is generated: the numbers come from the project version,
# the branch from git when the source is a checkout.
execute_process(COMMAND git rev-parse --abbrev-ref HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE ZUV_GIT_BRANCH OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET RESULT_VARIABLE _zuv_git_rc)
if(NOT _zuv_git_rc EQUAL 0 OR ZUV_GIT_BRANCH STREQUAL "")
    set(ZUV_GIT_BRANCH "unknown")
endif()
execute_process(COMMAND git rev-parse --short HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE ZUV_GIT_HASH OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET RESULT_VARIABLE _zuv_git_rc)
if(NOT _zuv_git_rc EQUAL 0 OR ZUV_GIT_HASH STREQUAL "")
    set(ZUV_VERSION_TEXT "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}")
else()
    set(ZUV_VERSION_TEXT "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}-g${ZUV_GIT_HASH}")
endif()
set(ZUV_VERSION_TRIPLET "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}")
configure_file(${CMAKE_SOURCE_DIR}/src/foundation/version.cpp.in ${CMAKE_BINARY_DIR}/generated/version.cpp @ONLY)
