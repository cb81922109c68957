# Turns INPUT into a C++ source defining the bytes as NAME and NAME_SIZE in namespace NAMESPACE.
# Run at build time, so the embedded copy always matches the file it came from.
file(READ "${INPUT}" content HEX)
string(LENGTH "${content}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} at build time; edit that file instead.\n"
  "#include <cstddef>\n"
  "namespace ${NAMESPACE} {\n"
  "extern unsigned char const ${NAME}[] = { ${bytes} 0x00 };\n"
  "extern std::size_t const ${NAME}_SIZE = ${size};\n"
  "}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
