# The warnings our own code is built with, as a target that each of our targets links PRIVATE:
# they reach no code of others built here (GoogleTest's sources in a cross build), nor any
# project that links the library.
add_library(sheaf_warnings INTERFACE)
target_compile_options(sheaf_warnings INTERFACE -Wall -Wextra -Wpedantic
                                                $<$<BOOL:${SHEAF_WERROR}>:-Werror>)
