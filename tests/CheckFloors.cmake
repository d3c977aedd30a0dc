# cmake -DSOURCE_DIR=<network/src> -DLINKS=<file> -P CheckFloors.cmake
# Fails when a folder of the network library includes or links a folder that is not on a floor below its own.
# The floors are the numbered lines of the comment at the top of SOURCE_DIR/CMakeLists.txt; the includes are read
# from the sources as they are now, the link lines from LINKS, which the configure step writes (a change to a link
# line configures again).

# The floor list: "#   <n> <folder> <folder>..." lines of the file's leading comment.
file(STRINGS ${SOURCE_DIR}/CMakeLists.txt header)
foreach(line IN LISTS header)
  if(NOT line MATCHES "^#")
    break()
  endif()
  if(line MATCHES "^#   ([0-9]+) ([a-z0-9 -]+)$")
    set(floor ${CMAKE_MATCH_1})
    string(REPLACE " " ";" folders "${CMAKE_MATCH_2}")
    foreach(folder IN LISTS folders)
      if(DEFINED floor_${folder})
        message(FATAL_ERROR "network/src/CMakeLists.txt puts ${folder}/ on two floors")
      endif()
      set(floor_${folder} ${floor})
    endforeach()
  endif()
endforeach()
if(NOT DEFINED floor)
  message(FATAL_ERROR "no floor list at the top of network/src/CMakeLists.txt")
endif()
# Files directly in network/src (the header-only constants) stand below every floor.
set(floor_. 0)

set(violations "")
# The folder of a path below SOURCE_DIR: its first component, or "." for a file at the top.
function(folder_of path out)
  if(path MATCHES "^([^/]+)/")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  else()
    set(${out} . PARENT_SCOPE)
  endif()
endfunction()
# Records a violation unless <to> stands on a floor below <from>'s (or is <from> itself).
function(check_edge from to what)
  if(from STREQUAL to)
    return()
  endif()
  foreach(folder ${from} ${to})
    if(NOT DEFINED floor_${folder})
      set(violations "${violations}\n  ${what}: ${folder}/ is on no floor" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  if(NOT floor_${to} LESS floor_${from})
    set(violations
        "${violations}\n  ${what}: ${from}/ (floor ${floor_${from}}) reaches ${to}/ (floor ${floor_${to}})"
        PARENT_SCOPE)
  endif()
endfunction()

# Includes: a quoted include that names a file of network/src, relative to the including file or to the top.
file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.h ${SOURCE_DIR}/*.hpp ${SOURCE_DIR}/*.cpp)
set(include_edges 0)
foreach(file IN LISTS sources)
  folder_of(${file} from)
  get_filename_component(dir ${SOURCE_DIR}/${file} DIRECTORY)
  file(STRINGS ${SOURCE_DIR}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" path "${line}")
    if(EXISTS ${dir}/${path})
      get_filename_component(target ${dir}/${path} ABSOLUTE)
    elseif(EXISTS ${SOURCE_DIR}/${path})
      get_filename_component(target ${SOURCE_DIR}/${path} ABSOLUTE)
    else()
      continue()  # a public, generated or third-party header
    endif()
    file(RELATIVE_PATH target ${SOURCE_DIR} ${target})
    folder_of(${target} to)
    math(EXPR include_edges "${include_edges} + 1")
    check_edge(${from} ${to} "${file} includes \"${path}\"")
  endforeach()
endforeach()

# Link lines: entries "<target>|<its folder>|<linked target>|<its folder>".
include(${LINKS})
list(LENGTH QAVRA_NETWORK_LINKS link_edges)
foreach(entry IN LISTS QAVRA_NETWORK_LINKS)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 target)
  list(GET fields 1 from)
  list(GET fields 2 linked)
  list(GET fields 3 to)
  check_edge(${from} ${to} "${target} links ${linked}")
endforeach()

if(violations)
  message(FATAL_ERROR "network/src: a folder reaches a floor that is not below its own:${violations}")
endif()
list(LENGTH sources file_count)
message(STATUS "network/src floors hold: ${file_count} files, ${include_edges} includes, ${link_edges} link entries")
