# Warnings are errors in the developers' and CI's builds (the presets switch VENDARO_WERROR on), never
# in a package or a user's build: another compiler or a distribution's flags may warn where these
# did not, and that must not stop a build of released code.
option(VENDARO_WERROR "Treat compiler warnings as errors" OFF)

function(vendaro_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
                                           -Wnon-virtual-dtor -Wconversion -Wno-sign-conversion
                                           $<$<BOOL:${VENDARO_WERROR}>:-Werror>
                                           # designated initializers may leave fields at their defaults
                                           -Wno-missing-field-initializers
                                           # g++ 12 at -O3 (Release) takes std::string concatenation
                                           # for an overlapping memcpy (GCC bug 105329, fixed in 13)
                                           $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict>)
endfunction()
