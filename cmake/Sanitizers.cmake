# Sanitizers apply to the whole build so that the libraries and the tests agree on the runtime.
if(VENDARO_SANITIZE)
  # -O1, which the sanitizers' documentation suggests, and line tables, all a report's stack
  # needs: half the build time of -O2 -g, and the test command builds twice with sanitizers.
  add_compile_options(-fsanitize=${VENDARO_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all -O1 -g1)
  add_link_options(-fsanitize=${VENDARO_SANITIZE})
endif()
