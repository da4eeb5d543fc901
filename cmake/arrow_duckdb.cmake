# Apache Arrow C++ (with Parquet, ORC, CSV and compute) and DuckDB's C API,
# linked prebuilt from the folders that scripts/bootstrap fills under .deps/.
# Neither ships CMake or pkg-config files, so each library is an IMPORTED
# target on its versioned file; IMPORTED include folders are system folders,
# which keeps the libraries' headers out of our warnings.
#
#   qel::arrow   Arrow, compute, Parquet (ORC and CSV live in libarrow)
#   qel::duckdb  DuckDB's C API
#
# Link order: libparquet carries a private OpenSSL libcrypto whose symbols are
# not versioned. Were it searched before Debian's OpenSSL, our EVP_* calls and
# those of libssl (and of libcurl, bound on first use, which looks its OpenSSL
# up through the same global scope) would bind to that copy. Both targets
# therefore put Debian's libssl and libcrypto first, as needed-regardless, so
# every binary that links either lists them ahead of Arrow and DuckDB.
set(QEL_DEPS_DIR ${CMAKE_SOURCE_DIR}/.deps CACHE PATH "Folder of the prebuilt Arrow and DuckDB (scripts/bootstrap)")
set(QEL_ARROW_VERSION 26.0.1)
set(QEL_ARROW_SO_VERSION 2600)
set(QEL_DUCKDB_VERSION 1.4.4)
set(QEL_ARROW_DIR ${QEL_DEPS_DIR}/arrow-${QEL_ARROW_VERSION})
set(QEL_DUCKDB_DIR ${QEL_DEPS_DIR}/duckdb-${QEL_DUCKDB_VERSION})

foreach(required IN ITEMS ${QEL_ARROW_DIR}/include/arrow/api.h ${QEL_ARROW_DIR}/lib/libarrow.so.${QEL_ARROW_SO_VERSION}
                          ${QEL_ARROW_DIR}/licenses/LICENSE.txt
                          ${QEL_DUCKDB_DIR}/include/duckdb.h ${QEL_DUCKDB_DIR}/lib/libduckdb.so
                          ${QEL_DUCKDB_DIR}/licenses/LICENSE)
  if(NOT EXISTS ${required})
    message(FATAL_ERROR "${required} is missing: run scripts/bootstrap")
  endif()
endforeach()

function(qel_import_shared target file include_dir)
  add_library(${target} SHARED IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION ${file}
    INTERFACE_INCLUDE_DIRECTORIES ${include_dir})
endfunction()

qel_import_shared(qel_arrow_core ${QEL_ARROW_DIR}/lib/libarrow.so.${QEL_ARROW_SO_VERSION} ${QEL_ARROW_DIR}/include)
qel_import_shared(qel_arrow_compute ${QEL_ARROW_DIR}/lib/libarrow_compute.so.${QEL_ARROW_SO_VERSION} ${QEL_ARROW_DIR}/include)
qel_import_shared(qel_arrow_parquet ${QEL_ARROW_DIR}/lib/libparquet.so.${QEL_ARROW_SO_VERSION} ${QEL_ARROW_DIR}/include)
qel_import_shared(qel_duckdb_c ${QEL_DUCKDB_DIR}/lib/libduckdb.so ${QEL_DUCKDB_DIR}/include)

# Debian's OpenSSL by file, as a link option: options stand before every
# library on the link line, CMake does not move a flag, and --no-as-needed
# keeps them in every binary's needed list even where the binary itself calls
# none of them.
set(QEL_OPENSSL_FIRST
  "-Wl,--push-state,--no-as-needed,${OPENSSL_SSL_LIBRARY},${OPENSSL_CRYPTO_LIBRARY},--pop-state")

add_library(qel_arrow_all INTERFACE)
target_link_options(qel_arrow_all INTERFACE ${QEL_OPENSSL_FIRST})
target_link_libraries(qel_arrow_all INTERFACE qel_arrow_parquet qel_arrow_compute qel_arrow_core)
add_library(qel::arrow ALIAS qel_arrow_all)

add_library(qel_duckdb_all INTERFACE)
target_link_options(qel_duckdb_all INTERFACE ${QEL_OPENSSL_FIRST})
target_link_libraries(qel_duckdb_all INTERFACE qel_duckdb_c)
add_library(qel::duckdb ALIAS qel_duckdb_all)

# Binaries of the build find both through their run path ($ORIGIN/../lib),
# where a link to each stands beside our own libraries.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
foreach(imported IN ITEMS qel_arrow_core qel_arrow_compute qel_arrow_parquet qel_duckdb_c)
  get_target_property(file ${imported} IMPORTED_LOCATION)
  get_filename_component(name ${file} NAME)
  file(CREATE_LINK ${file} ${CMAKE_BINARY_DIR}/lib/${name} SYMBOLIC)
endforeach()

# An installed tree carries them in DIR/lib, beside our own libraries, where
# the relative run path finds them (their own run path, $ORIGIN, finds each
# other there), and their packages' licence texts in DIR/share/licenses: it
# keeps working when the checkout and its .deps/ are moved or removed.
install(IMPORTED_RUNTIME_ARTIFACTS qel_arrow_core qel_arrow_compute qel_arrow_parquet qel_duckdb_c
        LIBRARY DESTINATION lib)
install(DIRECTORY ${QEL_ARROW_DIR}/licenses/ DESTINATION share/licenses/arrow-${QEL_ARROW_VERSION})
install(DIRECTORY ${QEL_DUCKDB_DIR}/licenses/ DESTINATION share/licenses/duckdb-${QEL_DUCKDB_VERSION})
