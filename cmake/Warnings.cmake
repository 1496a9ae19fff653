# Every target of the project builds with warnings as errors.
function(vendaro_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
                                           -Wnon-virtual-dtor -Wconversion -Wno-sign-conversion -Werror
                                           # designated initializers may leave fields at their defaults
                                           -Wno-missing-field-initializers
                                           # g++ 12 at -O3 (Release) takes std::string concatenation
                                           # for an overlapping memcpy (GCC bug 105329, fixed in 13)
                                           $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict>)
endfunction()
