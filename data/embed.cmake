# cmake -DIN=<message file> -DOUT=<source> -P embed.cmake
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR len "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT}
"// Generated from the message file in data/; do not edit.\n"
"#include <stddef.h>\n"
"extern \"C\" {\n"
"extern const unsigned char qz_embedded_msgs[];\n"
"extern const size_t qz_embedded_msgs_len;\n"
"const unsigned char qz_embedded_msgs[] = {\n${bytes}\n0x00};\n"
"const size_t qz_embedded_msgs_len = ${len};\n"
"}\n")
