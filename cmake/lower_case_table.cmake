# The Unicode lower-case mapping table, generated at build time from the Unicode Character
# Database of Debian's unicode-data package by cmake/lower_case_table.py.
#
# tovir_add_lower_case_table(<target>)
#   Generates lower_case_table.hpp/.cpp in the build directory and compiles them into <target>;
#   the target's sources include "lower_case_table.hpp". Call it from the folder that defines
#   <target>.
#
# tovir_add_lower_case_oracle(<target>)
#   Links <target> (a test or benchmark) to ICU and defines TOVIR_HAVE_ICU when ICU is found,
#   so the mapping can be compared with ICU's. Without ICU (the Windows build), or when <target>
#   does not exist, it does nothing.
include_guard(GLOBAL)

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(TOVIR_UNICODE_DATA_DIR /usr/share/unicode CACHE PATH
    "Unicode Character Database (Debian package unicode-data)")
set(TOVIR_LOWER_CASE_GENERATOR ${CMAKE_CURRENT_LIST_DIR}/lower_case_table.py)

function(tovir_add_lower_case_table target)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/lower_case_table)
  set(header ${dir}/lower_case_table.hpp)
  set(source ${dir}/lower_case_table.cpp)
  set(data_files)
  foreach(name UnicodeData.txt SpecialCasing.txt PropList.txt auxiliary/WordBreakProperty.txt
          DerivedCoreProperties.txt)
    if(EXISTS ${TOVIR_UNICODE_DATA_DIR}/${name})
      list(APPEND data_files ${TOVIR_UNICODE_DATA_DIR}/${name})
    endif()
  endforeach()
  add_custom_command(
    OUTPUT ${header} ${source}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND Python3::Interpreter ${TOVIR_LOWER_CASE_GENERATOR}
            --data-dir ${TOVIR_UNICODE_DATA_DIR} --header ${header} --source ${source}
    DEPENDS ${TOVIR_LOWER_CASE_GENERATOR} ${data_files}
    COMMENT "Generating the Unicode lower-case table"
    VERBATIM)
  target_sources(${target} PRIVATE ${header} ${source})
  target_include_directories(${target} PRIVATE ${dir})
endfunction()

function(tovir_add_lower_case_oracle target)
  if(NOT TARGET ${target})
    return()
  endif()
  find_package(ICU QUIET COMPONENTS uc)
  if(ICU_FOUND)
    target_link_libraries(${target} PRIVATE ICU::uc)
    target_compile_definitions(${target} PRIVATE TOVIR_HAVE_ICU)
  endif()
endfunction()
