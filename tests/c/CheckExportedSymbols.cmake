# Fails unless the dynamic symbols that LIBRARY defines are exactly the
# public interface that the headers declare, in both directions:
#
# - every C function declared KELMCRYPT_EXPORT in kelmcrypt.h (and the headers
#   it includes) is exported, and every exported C symbol is declared there;
# - every class, struct and function of the C++ headers that carries
#   KELMCRYPT_EXPORT has exported symbols, and every exported C++ symbol
#   belongs to one of them (namespace KelmCrypt or KelmCrypt::Tollvane, never
#   an internal namespace).
#
# The headers are read as the compiler reads them (preprocessed, so comments
# and the other language's parts are gone), with KELMCRYPT_EXPORT kept as a
# word to look for.
#
# cmake -DLIBRARY=... -DC_COMPILER=... -DCXX_COMPILER=... -DWORK_DIR=...
#       -DINCLUDE_DIR=<include/ of the sources>
#       -DGENERATED_INCLUDE_DIR=<include/ of the build, for version.h>
#       -P CheckExportedSymbols.cmake
cmake_minimum_required(VERSION 3.25)

foreach(variable LIBRARY C_COMPILER CXX_COMPILER INCLUDE_DIR GENERATED_INCLUDE_DIR WORK_DIR)
  if(NOT ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()
set(INCLUDE_DIRS "${INCLUDE_DIR}" "${GENERATED_INCLUDE_DIR}")

set(include_flags "")
set(public_headers "")
foreach(directory IN LISTS INCLUDE_DIRS)
  list(APPEND include_flags "-I${directory}")
  file(GLOB headers RELATIVE "${directory}" "${directory}/kelmcrypt/*.h")
  list(APPEND public_headers ${headers})
endforeach()
list(REMOVE_DUPLICATES public_headers)
list(SORT public_headers)

# The text of `header` (or, for C++, of every public header) as the compiler
# of `language` sees it.
function(preprocess language output)
  file(MAKE_DIRECTORY "${WORK_DIR}")
  if(language STREQUAL "c")
    set(compiler "${C_COMPILER}")
    set(source "${WORK_DIR}/exported_symbols_check.c")
    file(WRITE "${source}" "#include \"kelmcrypt/kelmcrypt.h\"\n")
    set(standard -std=c11)
  else()
    set(compiler "${CXX_COMPILER}")
    set(source "${WORK_DIR}/exported_symbols_check.cpp")
    set(text "")
    foreach(header IN LISTS public_headers)
      string(APPEND text "#include \"${header}\"\n")
    endforeach()
    file(WRITE "${source}" "${text}")
    set(standard -std=c++20)
  endif()
  # export.h is skipped (its guard is defined), so the macro stays a word.
  execute_process(
    COMMAND "${compiler}" ${standard} -E -P -DKELMCRYPT_EXPORT_H -DKELMCRYPT_EXPORT=KELMCRYPT_EXPORT
            ${include_flags} "${source}"
    OUTPUT_VARIABLE text ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "preprocessing the public headers as ${language} failed:\n${errors}")
  endif()
  set(${output} "${text}" PARENT_SCOPE)
endfunction()

# The names of the functions, classes and structs that `text` declares with
# KELMCRYPT_EXPORT. A function's name is the last word before the first
# parenthesis after the macro (or an operator).
function(exported_declarations text output)
  set(names "")
  string(REGEX MATCHALL "KELMCRYPT_EXPORT[^;{}()]*[^A-Za-z0-9_](operator[^A-Za-z0-9_ (]+|[A-Za-z_][A-Za-z0-9_]*) *\\("
         functions "${text}")
  foreach(match IN LISTS functions)
    string(REGEX REPLACE ".*[^A-Za-z0-9_](operator[^A-Za-z0-9_ (]+|[A-Za-z_][A-Za-z0-9_]*) *\\($" "\\1" name "${match}")
    list(APPEND names "${name}")
  endforeach()
  string(REGEX MATCHALL "(class|struct) KELMCRYPT_EXPORT [A-Za-z_][A-Za-z0-9_]*" classes "${text}")
  foreach(match IN LISTS classes)
    string(REGEX REPLACE ".* " "" name "${match}")
    list(APPEND names "${name}")
  endforeach()
  list(REMOVE_DUPLICATES names)
  set(${output} "${names}" PARENT_SCOPE)
endfunction()

preprocess(c c_text)
exported_declarations("${c_text}" declared_c)
preprocess(cxx cxx_text)
exported_declarations("${cxx_text}" declared_cxx)
# The C declarations are seen by the C++ pass too (extern "C").
list(REMOVE_ITEM declared_cxx ${declared_c})
if(NOT declared_c OR NOT declared_cxx)
  message(FATAL_ERROR "found no exported declarations in the headers (C: ${declared_c}; C++: ${declared_cxx})")
endif()

execute_process(COMMAND nm -D --defined-only --demangle "${LIBRARY}"
  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()

set(internal "^KelmCrypt::(detail|Quarnel|Scrivant|Platform|Pellarium|CInterface)::")
set(exported_c "")
set(seen_cxx "")
set(bad "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  # "<address> <type> <name>"; a demangled name may contain spaces.
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
  if(name MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    list(APPEND exported_c "${name}")
    if(NOT name IN_LIST declared_c)
      string(APPEND bad "  ${name} (a C symbol that kelmcrypt.h does not declare)\n")
    endif()
    continue()
  endif()
  string(REGEX REPLACE "^(typeinfo name for |typeinfo for |vtable for )" "" entity "${name}")
  # Return types come first in the demangled names of some templates.
  string(REGEX REPLACE "^bool " "" entity "${entity}")
  if(NOT entity MATCHES "^KelmCrypt::" OR entity MATCHES "${internal}")
    string(APPEND bad "  ${name} (outside the public namespaces)\n")
    continue()
  endif()
  string(REGEX REPLACE "^KelmCrypt::(Tollvane::)?" "" entity "${entity}")
  string(REGEX REPLACE "^(operator[^A-Za-z0-9_ (]+|[A-Za-z_][A-Za-z0-9_]*).*" "\\1" entity "${entity}")
  if(entity IN_LIST declared_cxx)
    list(APPEND seen_cxx "${entity}")
  else()
    string(APPEND bad "  ${name} (no public header declares ${entity} with KELMCRYPT_EXPORT)\n")
  endif()
endforeach()

foreach(name IN LISTS declared_c)
  if(NOT name IN_LIST exported_c)
    string(APPEND bad "  ${name} is declared in kelmcrypt.h but not exported\n")
  endif()
endforeach()
foreach(name IN LISTS declared_cxx)
  if(NOT name IN_LIST seen_cxx)
    string(APPEND bad "  ${name} is declared KELMCRYPT_EXPORT in a C++ header but has no exported symbol\n")
  endif()
endforeach()

# Callers must be able to catch the vault error and use the vault interface
# across the library boundary.
foreach(required
    "typeinfo for KelmCrypt::Tollvane::VaultError"
    "typeinfo for KelmCrypt::Tollvane::VaultManaging"
    "typeinfo for KelmCrypt::KelmVaultManager")
  string(FIND "${listing}" " ${required}\n" found)
  if(found EQUAL -1)
    string(APPEND bad "  ${required} is not exported\n")
  endif()
endforeach()

if(NOT bad STREQUAL "")
  message(FATAL_ERROR "the exported symbols differ from the public headers:\n${bad}")
endif()
list(LENGTH declared_c c_count)
list(LENGTH declared_cxx cxx_count)
message(STATUS "exported symbols: exactly the public interface (${c_count} C functions; "
               "C++: ${declared_cxx})")
