# Every test case runs under valgrind memcheck inside the sandbox (tests/valgrind/memcheck).
find_program(QUARNEL_VALGRIND_PROGRAM valgrind REQUIRED)
# The sandbox shows the build tree only.
foreach(file memcheck quarnel.supp)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${file} ${CMAKE_BINARY_DIR}/valgrind/${file} COPYONLY)
endforeach()
list(APPEND QUARNEL_TEST_LAUNCHER ${CMAKE_BINARY_DIR}/valgrind/memcheck)
