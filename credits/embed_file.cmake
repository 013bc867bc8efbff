# cmake -DINPUT=<file> -DOUTPUT=<source> -DSYMBOL=<name> -DHEADER=<include>
#       [-DNAMESPACE=<namespace>] -P embed_file.cmake
# Writes a C++ source defining `extern const char SYMBOL[]` (inside NAMESPACE
# when given) as the bytes of INPUT followed by a zero byte. A byte array
# needs no escaping, whatever the file holds.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n    " bytes "${bytes}")
set(open_namespace "")
set(close_namespace "")
if(NAMESPACE)
  set(open_namespace "namespace ${NAMESPACE} {\n\n")
  set(close_namespace "\n}  // namespace ${NAMESPACE}\n")
endif()
file(WRITE "${OUTPUT}.tmp"
     "// Generated from ${INPUT} by embed_file.cmake; do not edit.\n"
     "#include \"${HEADER}\"\n\n"
     "${open_namespace}"
     "// ${size} bytes and the terminating zero.\n"
     "extern const char ${SYMBOL}[] = {\n    ${bytes}0x00};\n"
     "${close_namespace}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
