# Writes DST, a header that holds the bytes of SRC as a raw string constant SYMBOL.
file(READ ${SRC} content)
set(delim "OLVEX_EMBED")
file(WRITE ${DST} "#pragma once\n#include <string_view>\ninline constexpr std::string_view ${SYMBOL} = R\"${delim}(${content})${delim}\";\n")
