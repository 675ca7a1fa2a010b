cmake_policy(SET CMP0057 NEW)  # if(IN_LIST) in script mode
# Fails the build when a picture or font that the program names is neither
# in resources/ nor made by a maker: a picture that cannot be loaded leaves
# an empty animation behind, and indexing that ends the process.
#   SOURCES    the files that name resources, separated by |
#   RESOURCE_DIR  the sources' resources/
#   MADE       the files the makers write, separated by |
#   STAMP      written with the names checked when all are there
string(REPLACE "|" ";" sources "${SOURCES}")
string(REPLACE "|" ";" made "${MADE}")
set(made_names "")
foreach(path IN LISTS made)
  get_filename_component(name "${path}" NAME)
  list(APPEND made_names "${name}")
endforeach()
set(named "")
set(missing "")
foreach(src IN LISTS sources)
  file(READ "${src}" text)
  string(REGEX MATCHALL "\"[^\"\n]*\\.(gif|fnt)\"" quoted "${text}")
  foreach(q IN LISTS quoted)
    string(REGEX REPLACE "^\"(/emb/)?(.*)\"$" "\\2" name "${q}")
    list(APPEND named "${name}")
    if(NOT EXISTS "${RESOURCE_DIR}/${name}" AND NOT name IN_LIST made_names)
      list(APPEND missing "${name} (named in ${src})")
    endif()
  endforeach()
endforeach()
if(missing)
  list(REMOVE_DUPLICATES missing)
  string(REPLACE ";" "\n  " shown "${missing}")
  message(FATAL_ERROR "Resources the program names are neither in resources/ nor made at build time:\n  ${shown}")
endif()
list(REMOVE_DUPLICATES named)
list(SORT named)
string(REPLACE ";" "\n" body "${named}")
file(WRITE "${STAMP}" "${body}\n")
