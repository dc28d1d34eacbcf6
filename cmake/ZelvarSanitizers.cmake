# Builds everything with the sanitizers named in ZELVAR_SANITIZE.
if(ZELVAR_SANITIZE)
  add_compile_options(-fsanitize=${ZELVAR_SANITIZE} -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${ZELVAR_SANITIZE})
endif()
