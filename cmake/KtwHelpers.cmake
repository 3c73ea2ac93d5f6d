# ktw_testing(<name> [LIBS deps...]): the test support of the calling folder (its testing/ subfolder) as the small
# library <name>: the support sources compiled once (an interface library when there are only headers). Tests of any
# folder use it by linking it (under TESTING below) and include its headers from the project root
# ("winapi/testing/xvfb_server.h"); nothing else of a folder's tests is for other folders.
function(ktw_testing name)
    if(KTW_FUZZ)
        return()
    endif()
    cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
    file(GLOB support_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/testing/*.cpp)
    if(support_sources)
        add_library(${name} STATIC ${support_sources})
        target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
        target_link_libraries(${name} PUBLIC ${ARG_LIBS} GTest::gtest GTest::gmock Threads::Threads)
        target_compile_definitions(${name} PRIVATE KTW_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}"
                                                   KTW_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests")
    else()
        add_library(${name} INTERFACE)
        target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
        target_link_libraries(${name} INTERFACE ${ARG_LIBS} GTest::gtest GTest::gmock Threads::Threads)
    endif()
endfunction()

# ktw_add_tests(<name> [LIBS libraries...] [TESTING testing libraries...]): every tests/*_test.cpp of the calling
# folder in one GoogleTest program, <name>_tests, linked with the library <name> (when there is one) and the
# libraries and testing libraries named. One program
# per folder keeps the links few; CTest still runs each test on its own (gtest_discover_tests). The tests see
# KTW_TEST_BINARY_DIR (the folder's build folder, where its stand-ins are built) and KTW_TEST_SOURCE_DIR (its tests/).
# Every test program starts with folders of its own and none of the program's variables from its caller
# (tools/testing/suite_environment.cpp).
function(ktw_add_tests name)
    if(KTW_FUZZ)
        return()
    endif()
    cmake_parse_arguments(ARG "" "" "LIBS;TESTING" ${ARGN})
    file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
    if(NOT test_sources)
        return()
    endif()
    set(target ${name}_tests)
    add_executable(${target} ${test_sources})
    if(TARGET ${name})
        target_link_libraries(${target} PRIVATE ${name})
    endif()
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} ${ARG_TESTING} GTest::gtest_main GTest::gmock
                                            Threads::Threads suite_environment)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_compile_definitions(${target} PRIVATE KTW_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}"
                                                 KTW_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests")
    # A test's own time-out (ctest's --timeout does not override it): a test through the real program against
    # QEMU takes up to a minute on two loaded cores, and a sanitizer build runs the same tests two to three
    # times slower (every program and helper it starts, too), so it gets more room.
    if(KTW_SANITIZE OR KTW_TSAN)
        set(timeout 300)
    else()
        set(timeout 120)
    endif()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${timeout})
endfunction()

# ktw_library(<name> [LIBS deps...] [SUBDIRS folders...]): a library from the calling folder's *.cpp (tests
# excluded) and those of the listed subfolders. A folder with no sources yet is an interface library.
function(ktw_library name)
    cmake_parse_arguments(ARG "" "" "LIBS;PRIVATE_LIBS;SUBDIRS" ${ARGN})
    set(patterns ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
    foreach(dir IN LISTS ARG_SUBDIRS)
        list(APPEND patterns ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    endforeach()
    file(GLOB sources CONFIGURE_DEPENDS ${patterns})
    if(sources)
        add_library(${name} STATIC ${sources})
        target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
        target_link_libraries(${name} PUBLIC ${ARG_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
    else()
        add_library(${name} INTERFACE)
        target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
        target_link_libraries(${name} INTERFACE ${ARG_LIBS})
    endif()
endfunction()
