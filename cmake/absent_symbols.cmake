# cmake -DNM=<nm> -DLIBRARY=<archive> -DPROGRAMS=<program;...> -P absent_symbols.cmake
#
# Fails when a program holds a function that the static library defines: the library's code was
# linked into the program. Compares the strong text symbols the archive defines (the functions of
# its own sources; inline and template code, which every user instantiates, is weak and left out)
# with every symbol of each program. Prints "SKIPPED: <reason>" and succeeds where it cannot look:
# no nm, objects without weak symbols, or a program without a symbol table; the test that runs it
# treats that line as a skip.

if(NOT NM OR NOT EXISTS "${NM}")
  message("SKIPPED: no nm program was found to read the symbol tables")
  return()
endif()

execute_process(COMMAND "${NM}" --defined-only --extern-only "${LIBRARY}"
                OUTPUT_VARIABLE library_table RESULT_VARIABLE status ERROR_VARIABLE error)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} cannot read ${LIBRARY}: ${error}")
endif()
# Inline and template code is weak (W) in ELF objects and left out below; PE/COFF objects of the
# Windows build mark it like any other function, so there a program's copy of an inline function
# would look like the library's code. The Linux build, linking the same libraries, checks.
if(NOT library_table MATCHES "\n[0-9a-fA-F]* *[Ww] ")
  message("SKIPPED: ${NM} marks no weak symbols in ${LIBRARY}; inline code cannot be told from "
          "the library's own functions (a PE/COFF build; the ELF build runs this check)")
  return()
endif()
# Lines "<address> T <symbol>"; member headers "<object>:" and other kinds do not match.
string(REGEX MATCHALL "[0-9a-fA-F]+ T [^\n]+" definitions "${library_table}")
set(functions "")
foreach(line IN LISTS definitions)
  string(REGEX REPLACE "^[0-9a-fA-F]+ T " "" symbol "${line}")
  list(APPEND functions "${symbol}")
endforeach()
list(LENGTH functions count)
if(count EQUAL 0)
  # A library without functions would make the check pass whatever the programs hold.
  message(FATAL_ERROR "${LIBRARY} defines no functions: the check would prove nothing")
endif()

set(found "")
foreach(program IN LISTS PROGRAMS)
  execute_process(COMMAND "${NM}" "${program}"
                  OUTPUT_VARIABLE table RESULT_VARIABLE status ERROR_VARIABLE error)
  if(NOT status EQUAL 0 OR NOT table MATCHES "tovir")
    message("SKIPPED: ${program} has no symbol table to read (stripped?)")
    return()
  endif()
  foreach(symbol IN LISTS functions)
    string(FIND "${table}" " ${symbol}\n" at)
    if(NOT at EQUAL -1)
      list(APPEND found "${program}: ${symbol}")
    endif()
  endforeach()
endforeach()

if(found)
  list(JOIN found "\n  " lines)
  message(FATAL_ERROR "Code of ${LIBRARY} is linked into a program:\n  ${lines}")
endif()
message("${count} functions of ${LIBRARY}, none of them in: ${PROGRAMS}")
