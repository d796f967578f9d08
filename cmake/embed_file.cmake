# Writes the bytes of INPUT into OUTPUT as a C++ array NAME (with NAME_size),
# so that a file edited as itself in the source tree ships inside a binary.
# With -DTERMINATED=ON a NUL byte, not counted in NAME_size, follows them, for
# interfaces that take a C string.
# Run as: cmake -DINPUT=... -DOUTPUT=... -DNAME=... -DNAMESPACE=... -P embed_file.cmake
file(READ "${INPUT}" hex HEX)
set(terminator_size 0)
if(TERMINATED)
  string(APPEND hex "00")
  set(terminator_size 1)
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# One line per 16 bytes keeps the generated file readable by compilers and diffs.
string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}"
  "// Generated from ${INPUT} by cmake/embed_file.cmake: edit that file instead.\n"
  "#include <cstddef>\n\n"
  "namespace ${NAMESPACE} {\n"
  "extern const unsigned char ${NAME}[];\n"
  "extern const std::size_t ${NAME}_size;\n"
  "const unsigned char ${NAME}[] = {\n${bytes}\n};\n"
  "const std::size_t ${NAME}_size = sizeof(${NAME}) - ${terminator_size};\n"
  "}\n")
