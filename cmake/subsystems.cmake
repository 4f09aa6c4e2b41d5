# The subsystems of the service: each folder of src/ beside platform/ is a
# static library that links only the folders its code may use. These arrows
# are the architecture (docs/architecture.md), and two checks hold them:
# - at configure time, a source that includes a header of a folder it may not
#   use (directly or through the folders it may use) stops the build;
# - each library's <name>_layer_check program links every object of it, so a
#   call into a folder it may not use leaves an undefined reference.
#
# One entry per folder, lowest first: "folder: the folders it uses directly".
set(VORKA_SUBSYSTEMS
  "utils: platform"
  "settings: utils"
  "metrics: platform"
  "records: settings metrics"
  "store: records"
  "series: store"
  "shipping: records"
  "runtime: series shipping"
  "indicators: runtime"
  "soft_candles: runtime"
  "intake: indicators soft_candles")

# vorka_subsystem_closure(<folder> <out var>): the folders <folder> may use,
# through any number of arrows, itself included.
function(vorka_subsystem_closure folder out)
  set(result ${folder})
  get_property(direct GLOBAL PROPERTY VORKA_USES_${folder})
  foreach(dep IN LISTS direct)
    vorka_subsystem_closure(${dep} dep_closure)
    list(APPEND result ${dep_closure})
  endforeach()
  list(REMOVE_DUPLICATES result)
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# vorka_check_includes(<folder>): fails the configuration when a file of
# src/<folder> includes a project header of a folder outside its closure.
function(vorka_check_includes folder)
  vorka_subsystem_closure(${folder} allowed)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${folder}/*.h
       ${PROJECT_SOURCE_DIR}/src/${folder}/*.cpp)
  foreach(file IN LISTS files)
    file(STRINGS ${file} includes REGEX "^#include \"[a-z_]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include \"([a-z_]+)/.*" "\\1" used "${line}")
      if(NOT used IN_LIST allowed)
        file(RELATIVE_PATH shown ${PROJECT_SOURCE_DIR} ${file})
        message(FATAL_ERROR "${shown}: ${folder}/ may not use ${used}/ (cmake/subsystems.cmake): ${line}")
      endif()
    endforeach()
  endforeach()
endfunction()

# platform/ uses nothing of the service.
vorka_check_includes(platform)
set(VORKA_SUBSYSTEM_LIBRARIES)
foreach(entry IN LISTS VORKA_SUBSYSTEMS)
  string(REGEX MATCH "^[a-z_]+" folder "${entry}")
  string(REGEX REPLACE "^[a-z_]+: *" "" uses "${entry}")
  separate_arguments(uses)
  set_property(GLOBAL PROPERTY VORKA_USES_${folder} ${uses})
  vorka_check_includes(${folder})

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS src/${folder}/*.cpp)
  add_library(vorka_${folder} STATIC ${sources})
  list(APPEND VORKA_SUBSYSTEM_LIBRARIES vorka_${folder})
  list(TRANSFORM uses PREPEND vorka_)
  target_link_libraries(vorka_${folder} PUBLIC ${uses} PRIVATE vorka_warnings)
  # Static archives only pull the objects a program needs, which would let an
  # upward call slip through; this program takes all of them.
  add_executable(vorka_${folder}_layer_check cmake/layer_check.cpp)
  target_link_libraries(vorka_${folder}_layer_check
    PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,vorka_${folder}>")
endforeach()
