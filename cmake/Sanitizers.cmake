# Sanitizers apply to the whole build so that the libraries and the tests agree on the runtime.
if(VENDARO_SANITIZE)
  add_compile_options(-fsanitize=${VENDARO_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${VENDARO_SANITIZE})
  # g++ 12 reports false "maybe uninitialized" warnings inside the standard library (std::regex,
  # std::function) once the sanitizers' instrumentation is in.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()
