# The program's pictures, drawn by resources/pictures.py into the folder of
# made resources. The script names its own files, so the list here never
# goes out of step with what it writes.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(PICTURES_SCRIPT ${VORTALY_ROOT}/resources/pictures.py)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PICTURES_SCRIPT})
execute_process(COMMAND ${Python3_EXECUTABLE} ${PICTURES_SCRIPT} --list
                OUTPUT_VARIABLE picture_names RESULT_VARIABLE picture_list_result
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT picture_list_result EQUAL 0)
  message(FATAL_ERROR "resources/pictures.py cannot list its pictures")
endif()
string(REPLACE "\n" ";" picture_names "${picture_names}")
set(picture_files "")
foreach(name IN LISTS picture_names)
  list(APPEND picture_files ${VORTALY_GENERATED_DIR}/${name})
endforeach()
add_custom_command(
  OUTPUT ${picture_files}
  COMMAND ${Python3_EXECUTABLE} ${PICTURES_SCRIPT} ${VORTALY_GENERATED_DIR}
  DEPENDS ${PICTURES_SCRIPT}
  COMMENT "Drawing the pictures")
list(APPEND VORTALY_GENERATED_RESOURCES ${picture_files})
