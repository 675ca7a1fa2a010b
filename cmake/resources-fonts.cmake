# The toolkit's bitmap fonts, rendered at build time from DejaVu Sans and
# DejaVu Sans Bold (Debian's fonts-dejavu-core) by platform/gui/tools/mkfont
# (FreeType, Debian's libfreetype-dev) into the generated resources:
#   vty_n7.fnt   normal, size 7   (10-pixel em: lines of 12 pixels)
#   vty_b7.fnt   bold, size 7     (10-pixel em: lines of 12 pixels)
#   vty_b13.fnt  bold, size 13    (15-pixel em: lines of 19 pixels)
# The tool links FreeType only, never the layer that embeds its output.
find_package(Freetype)
if(NOT FREETYPE_FOUND)
  message(FATAL_ERROR "FreeType not found: the toolkit's fonts are rendered with it at build time. "
                      "Install it (Debian: apt-get install libfreetype-dev).")
endif()

set(VORTALY_DEJAVU_DIR /usr/share/fonts/truetype/dejavu CACHE PATH "Folder of DejaVuSans.ttf and DejaVuSans-Bold.ttf")

add_executable(mkfont ${VORTALY_ROOT}/platform/gui/tools/mkfont.cpp)
target_include_directories(mkfont PRIVATE ${VORTALY_ROOT})
target_link_libraries(mkfont PRIVATE Freetype::Freetype)

# name, face file, pixels of the em
set(vortaly_fonts
    "vty_n7.fnt|DejaVuSans.ttf|10"
    "vty_b7.fnt|DejaVuSans-Bold.ttf|10"
    "vty_b13.fnt|DejaVuSans-Bold.ttf|15")
foreach(entry IN LISTS vortaly_fonts)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 out_name)
  list(GET fields 1 face_name)
  list(GET fields 2 pixels)
  set(face ${VORTALY_DEJAVU_DIR}/${face_name})
  set(out ${VORTALY_GENERATED_DIR}/${out_name})
  # A missing face fails the build, by name, rather than the configure: the
  # rest of the tree still configures for a look at what is there.
  if(EXISTS ${face})
    set(face_dep ${face})
  else()
    message(WARNING "${face} is missing: building ${out_name} will fail. "
                    "Install it (Debian: apt-get install fonts-dejavu-core) or set VORTALY_DEJAVU_DIR.")
    set(face_dep "")
  endif()
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VORTALY_GENERATED_DIR}
    COMMAND mkfont ${face} ${pixels} ${out}
    DEPENDS mkfont ${face_dep}
    COMMENT "Rendering ${out_name} from ${face_name}"
    VERBATIM)
  list(APPEND VORTALY_GENERATED_RESOURCES ${out})
endforeach()
