# The Unicode lower-case mapping table, generated at build time from the Unicode Character
# Database of Debian's unicode-data package by cmake/lower_case_table.py.
#
# tovir_add_lower_case_table(<target>)
#   Generates lower_case_table.hpp/.cpp in the build directory and compiles them into <target>;
#   the target's sources include "lower_case_table.hpp". Call it from the folder that defines
#   <target>.
#
# tovir_add_lower_case_oracle(<target>)
#   Links <target> (a test or benchmark) to ICU and defines TOVIR_HAVE_ICU, so the mapping can be
#   compared with ICU's. ICU is required on Linux; the Windows build has no ICU and runs the
#   table-driven cases only.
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
    if(NOT EXISTS ${TOVIR_UNICODE_DATA_DIR}/${name})
      message(FATAL_ERROR "${TOVIR_UNICODE_DATA_DIR}/${name} is missing (package unicode-data)")
    endif()
    list(APPEND data_files ${TOVIR_UNICODE_DATA_DIR}/${name})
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
  if(WIN32)
    return()
  endif()
  find_package(ICU REQUIRED COMPONENTS uc)
  target_link_libraries(${target} PRIVATE ICU::uc)
  target_compile_definitions(${target} PRIVATE TOVIR_HAVE_ICU)
endfunction()
