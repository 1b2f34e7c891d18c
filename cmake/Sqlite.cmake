# SQLite 3.52.0, built from the verified upstream amalgamation (see fetch_sqlite.sh).
set(KELVANE_SQLITE_DIR ${CMAKE_BINARY_DIR}/_deps/sqlite)
add_custom_command(
  OUTPUT ${KELVANE_SQLITE_DIR}/sqlite3.c ${KELVANE_SQLITE_DIR}/sqlite3.h
  COMMAND ${CMAKE_SOURCE_DIR}/cmake/fetch_sqlite.sh ${KELVANE_SQLITE_DIR}
  COMMENT "Fetching and verifying the SQLite amalgamation"
  VERBATIM)
add_library(kelvane_sqlite STATIC ${KELVANE_SQLITE_DIR}/sqlite3.c)
target_include_directories(kelvane_sqlite SYSTEM PUBLIC ${KELVANE_SQLITE_DIR})
target_compile_definitions(kelvane_sqlite PRIVATE
  SQLITE_THREADSAFE=1 SQLITE_DQS=0 SQLITE_DEFAULT_MEMSTATUS=0 SQLITE_OMIT_LOAD_EXTENSION
  SQLITE_OMIT_DEPRECATED SQLITE_USE_URI=1)
set_source_files_properties(${KELVANE_SQLITE_DIR}/sqlite3.c PROPERTIES COMPILE_OPTIONS "-w;-O2")
target_link_libraries(kelvane_sqlite PUBLIC Threads::Threads m)
