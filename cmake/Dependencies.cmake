# Libraries installed from Debian's packages (scripts/deps.sh installs them).
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(PkgConfig REQUIRED)

find_path(XXHASH_INCLUDE_DIR xxhash.h REQUIRED)
find_library(XXHASH_LIBRARY xxhash REQUIRED)
add_library(dz_xxhash INTERFACE)
target_include_directories(dz_xxhash SYSTEM INTERFACE ${XXHASH_INCLUDE_DIR})
target_link_libraries(dz_xxhash INTERFACE ${XXHASH_LIBRARY})

find_path(ARGON2_INCLUDE_DIR argon2.h REQUIRED)
find_library(ARGON2_LIBRARY argon2 REQUIRED)
add_library(dz_argon2 INTERFACE)
target_include_directories(dz_argon2 SYSTEM INTERFACE ${ARGON2_INCLUDE_DIR})
target_link_libraries(dz_argon2 INTERFACE ${ARGON2_LIBRARY})

# BLAKE3: the official C implementation as Debian's librust-blake3-dev ships it,
# compiled here from its installed location (never copied into this tree).
file(GLOB DZ_BLAKE3_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT DZ_BLAKE3_DIRS)
list(POP_BACK DZ_BLAKE3_DIRS DZ_BLAKE3_DIR)
if(NOT DZ_BLAKE3_DIR OR NOT EXISTS "${DZ_BLAKE3_DIR}/blake3.c")
  message(FATAL_ERROR "BLAKE3 C sources not found: install librust-blake3-dev")
endif()
message(STATUS "BLAKE3 sources: ${DZ_BLAKE3_DIR}")
add_library(dz_blake3 STATIC
  ${DZ_BLAKE3_DIR}/blake3.c
  ${DZ_BLAKE3_DIR}/blake3_dispatch.c
  ${DZ_BLAKE3_DIR}/blake3_portable.c
  ${DZ_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
  ${DZ_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${DZ_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
  ${DZ_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(dz_blake3 SYSTEM PUBLIC ${DZ_BLAKE3_DIR})
set_target_properties(dz_blake3 PROPERTIES C_CLANG_TIDY "" COMPILE_OPTIONS "-w")

pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
find_package(CURL REQUIRED)
find_package(date REQUIRED)

find_path(GMP_INCLUDE_DIR gmp.h REQUIRED)
find_library(GMP_LIBRARY gmp REQUIRED)
add_library(dz_gmp INTERFACE)
target_include_directories(dz_gmp SYSTEM INTERFACE ${GMP_INCLUDE_DIR})
target_link_libraries(dz_gmp INTERFACE ${GMP_LIBRARY})

find_path(STEMMER_INCLUDE_DIR libstemmer.h REQUIRED)
find_library(STEMMER_LIBRARY stemmer REQUIRED)
add_library(dz_stemmer INTERFACE)
target_include_directories(dz_stemmer SYSTEM INTERFACE ${STEMMER_INCLUDE_DIR})
target_link_libraries(dz_stemmer INTERFACE ${STEMMER_LIBRARY})

if(DADIDAZOD_PYTHON)
  find_package(Python 3.11 REQUIRED COMPONENTS Interpreter Development.Module NumPy)
endif()

# Abseil: flat hash maps of the transaction layer.
find_package(absl REQUIRED)

# fmt: message formatting in the SQL execution layers (g++ 12 has no std::format).
find_package(fmt REQUIRED)
