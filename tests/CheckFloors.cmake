# cmake -DSOURCE_DIR=<top> -DFACTS=<file> [-DFLOORS=<folder>|<folder>...] -P CheckFloors.cmake
# Fails when a folder includes or links a folder that is not on a floor below its own.
# The floors are the numbered lines of the comment at the top of <folder>/CMakeLists.txt for each FLOORS folder
# (relative to SOURCE_DIR; "." by default). Two files, or two targets, are judged by the innermost of those folders
# that holds both, by the folders below it they lie in. The includes are read from the sources as they are now and
# found as the compiler finds them: beside the including file, then in the include folders of the targets. The link
# lines and include folders come from FACTS, which the configure step writes (a change to either configures again).
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" FLOORS "${FLOORS}")
if(NOT FLOORS)
  set(FLOORS .)
endif()

function(display folder out)
  if(folder STREQUAL ".")
    set(${out} "the top" PARENT_SCOPE)
  else()
    set(${out} "${folder}/" PARENT_SCOPE)
  endif()
endfunction()

# The floor lists: "#   <n> <folder> <folder>..." lines of each file's leading comment. Files directly in a floor
# list's folder stand below every floor of it.
foreach(root IN LISTS FLOORS)
  display(${root} shown)
  file(STRINGS ${SOURCE_DIR}/${root}/CMakeLists.txt header)
  unset(floor)
  foreach(line IN LISTS header)
    if(NOT line MATCHES "^#")
      break()
    endif()
    if(line MATCHES "^#   ([0-9]+) ([a-z0-9 -]+)$")
      set(floor ${CMAKE_MATCH_1})
      string(REPLACE " " ";" folders "${CMAKE_MATCH_2}")
      foreach(folder IN LISTS folders)
        if(DEFINED floor_${root}/${folder})
          message(FATAL_ERROR "the floor list of ${shown} puts ${folder}/ on two floors")
        endif()
        set(floor_${root}/${folder} ${floor})
      endforeach()
    endif()
  endforeach()
  if(NOT DEFINED floor)
    message(FATAL_ERROR "no floor list at the top of ${root}/CMakeLists.txt")
  endif()
  set(floor_${root}/. 0)
endforeach()
# Innermost first: a floor list inside another's folder decides for what lies in it.
list(SORT FLOORS COMPARE NATURAL ORDER DESCENDING)

# Whether <path> lies in the folder <root> (<out>_in), and what of it is below that folder (<out>).
function(below root path out)
  set(${out}_in TRUE PARENT_SCOPE)
  if(root STREQUAL ".")
    set(${out} "${path}" PARENT_SCOPE)
  elseif(path MATCHES "^${root}/(.*)$")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  else()
    set(${out}_in FALSE PARENT_SCOPE)
  endif()
endfunction()

# The folder of <rest> inside a floor list's folder: its first component, or "." for what lies directly there.
function(folder_of rest out)
  if(rest MATCHES "^([^/]+)/")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  else()
    set(${out} . PARENT_SCOPE)
  endif()
endfunction()

set(violations "")
# Records a violation unless <to> stands on a floor below <from>'s in the innermost floor list that holds both, or
# lies in the same folder of it. Paths are relative to SOURCE_DIR; a folder ends in "/".
function(check_edge from to what)
  foreach(candidate IN LISTS FLOORS)
    below(${candidate} ${from} from_rest)
    below(${candidate} ${to} to_rest)
    if(from_rest_in AND to_rest_in)
      set(root ${candidate})
      break()
    endif()
  endforeach()
  folder_of("${from_rest}" from)
  folder_of("${to_rest}" to)
  if(from STREQUAL to)
    return()
  endif()
  display(${root} shown)
  foreach(folder ${from} ${to})
    if(NOT DEFINED floor_${root}/${folder})
      set(violations "${violations}\n  ${what}: ${folder}/ is on no floor of ${shown}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  if(NOT floor_${root}/${to} LESS floor_${root}/${from})
    set(violations
        "${violations}\n  ${what}: ${from}/ (floor ${floor_${root}/${from}} of ${shown}) reaches ${to}/ (floor ${floor_${root}/${to}})"
        PARENT_SCOPE)
  endif()
endfunction()

include(${FACTS})

# The sources: those directly at the top and those in its folders that are part of the build (hold a CMakeLists.txt),
# which leaves build folders out.
set(patterns *.h *.hpp *.cpp *.cc)
file(GLOB sources RELATIVE ${SOURCE_DIR} LIST_DIRECTORIES false ${SOURCE_DIR}/*.h ${SOURCE_DIR}/*.hpp ${SOURCE_DIR}/*.cpp
     ${SOURCE_DIR}/*.cc)
file(GLOB children RELATIVE ${SOURCE_DIR} LIST_DIRECTORIES true ${SOURCE_DIR}/*)
foreach(child IN LISTS children)
  if(EXISTS ${SOURCE_DIR}/${child}/CMakeLists.txt)
    file(GLOB_RECURSE found RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/${child}/*.h ${SOURCE_DIR}/${child}/*.hpp
         ${SOURCE_DIR}/${child}/*.cpp ${SOURCE_DIR}/${child}/*.cc)
    list(APPEND sources ${found})
  endif()
endforeach()

# Includes: a quoted include that names a file of the tree.
set(include_edges 0)
foreach(file IN LISTS sources)
  get_filename_component(dir ${file} DIRECTORY)
  if(dir STREQUAL "")
    set(dir .)
  endif()
  file(STRINGS ${SOURCE_DIR}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" path "${line}")
    set(target "")
    foreach(base ${dir} ${QAVRA_FLOOR_INCLUDE_DIRS})
      if(EXISTS ${SOURCE_DIR}/${base}/${path} AND NOT IS_DIRECTORY ${SOURCE_DIR}/${base}/${path})
        get_filename_component(target ${SOURCE_DIR}/${base}/${path} ABSOLUTE)
        file(RELATIVE_PATH target ${SOURCE_DIR} ${target})
        break()
      endif()
    endforeach()
    if(target STREQUAL "")
      continue()  # a public, generated or third-party header
    endif()
    math(EXPR include_edges "${include_edges} + 1")
    check_edge(${file} ${target} "${file} includes \"${path}\"")
  endforeach()
endforeach()

# Link lines.
list(LENGTH QAVRA_FLOOR_LINKS link_edges)
foreach(entry IN LISTS QAVRA_FLOOR_LINKS)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 target)
  list(GET fields 1 from)
  list(GET fields 2 linked)
  list(GET fields 3 to)
  check_edge(${from}/ ${to}/ "${target} links ${linked}")
endforeach()

if(violations)
  message(FATAL_ERROR "floors do not hold:${violations}")
endif()
list(LENGTH sources file_count)
list(JOIN FLOORS ", " lists)
message(STATUS "floors hold (${lists}): ${file_count} files, ${include_edges} includes, ${link_edges} link entries")
