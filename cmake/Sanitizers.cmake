# Sanitizers apply to the whole build so that the libraries and the tests agree on the runtime.
if(VENDARO_SANITIZE)
  add_compile_options(-fsanitize=${VENDARO_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${VENDARO_SANITIZE})
endif()
