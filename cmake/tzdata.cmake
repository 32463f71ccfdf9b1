# Compiles the tzdata source's zone files with zic into WORK, then turns every TZif file zic wrote into a
# byte array in OUT, looked up by exact name through calendar/tzdata.h. A link is a hard link to its zone
# (or a file with the same bytes): one array serves every name that carries those bytes.
#   ZIC  the zic program   SRC  the unpacked tzdata source   FILES  its zone files, comma-separated
#   WORK  zic's output folder   OUT  the source to write
string(REPLACE "," ";" FILES "${FILES}")
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(inputs "")
foreach(f ${FILES})
  list(APPEND inputs ${SRC}/${f})
endforeach()
# Fat files, although the reader follows the footer's rule past the last transition either way: the zic
# of Debian 12 (glibc 2.36) writes slim tables that disagree with the data (Asia/Gaza and Asia/Hebron end
# in 2072, America/Ojinaga's footer starts before its rule does in 2022).
execute_process(COMMAND ${ZIC} -b fat -d ${WORK} ${inputs} RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "zic failed on ${SRC}: ${err}")
endif()
file(STRINGS ${SRC}/version version LIMIT_COUNT 1)

file(GLOB_RECURSE names RELATIVE ${WORK} ${WORK}/*)
list(SORT names)
set(body "#include \"calendar/tzdata.h\"\n\nnamespace tess::tzdata {\nnamespace {\n")
set(table "")
set(i 0)
foreach(name ${names})
  file(SHA256 ${WORK}/${name} digest)
  if(NOT DEFINED blob_${digest})
    file(READ ${WORK}/${name} hex HEX)
    string(LENGTH "${hex}" hexlen)
    math(EXPR n "${hexlen} / 2")
    # A string literal of escapes: constant data the program never initialises at start.
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" bytes "${hex}")
    string(APPEND body "constexpr char z${i}[] = \"${bytes}\";\n")
    set(blob_${digest} "std::string_view(z${i}, ${n})")
    math(EXPR i "${i} + 1")
  endif()
  string(APPEND table "    {\"${name}\", ${blob_${digest}}},\n")
endforeach()
list(LENGTH names count)
string(APPEND body "constexpr File table[] = {\n${table}};\n}  // namespace\n\n"
  "std::span<const File> files() { return table; }\n\n"
  "std::string_view version() { return \"${version}\"; }\n\n}  // namespace tess::tzdata\n")
message(STATUS "tzdata ${version}: ${count} names, ${i} distinct files")
file(WRITE ${OUT}.tmp "${body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
