# Fails unless every dynamic symbol that LIBRARY defines belongs to the
# public interface: the C functions and the exported classes of namespace
# KelmCrypt (with their type information and virtual tables).
execute_process(COMMAND nm -D --defined-only --demangle ${LIBRARY}
  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()

string(REPLACE "\n" ";" lines "${listing}")
set(c_prefixes "KelmString_|KelmError_|KelmCryptor_|KelmModuleCryptor_|KelmVaultManager_|KelmAgent_|SecureKeyGenerator_")
set(internal "^(typeinfo name for |typeinfo for |vtable for )?KelmCrypt::(detail|Quarnel|Scrivant|Platform|Pellarium|CInterface)::")
set(public_cxx "^((typeinfo name for |typeinfo for |vtable for )?KelmCrypt::|bool KelmCrypt::)")
set(bad "")
set(seen_c FALSE)
set(seen_cxx FALSE)
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  # "<address> <type> <name>"; the name may contain spaces.
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
  if(name MATCHES "^(${c_prefixes})")
    set(seen_c TRUE)
  elseif(name MATCHES "${public_cxx}" AND NOT name MATCHES "${internal}")
    set(seen_cxx TRUE)
  else()
    string(APPEND bad "  ${name}\n")
  endif()
endforeach()

if(NOT bad STREQUAL "")
  message(FATAL_ERROR "symbols exported outside the public interface:\n${bad}")
endif()
if(NOT seen_c OR NOT seen_cxx)
  message(FATAL_ERROR "expected both C functions and C++ classes among the exported symbols")
endif()
# Callers must be able to catch the vault error and use the vault interface
# across the library boundary.
foreach(required
    "typeinfo for KelmCrypt::Tollvane::VaultError"
    "typeinfo for KelmCrypt::Tollvane::VaultManaging"
    "typeinfo for KelmCrypt::KelmVaultManager"
    "KelmCryptor_shared")
  string(FIND "${listing}" " ${required}\n" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "not exported: ${required}")
  endif()
endforeach()
message(STATUS "exported symbols: public interface only")
