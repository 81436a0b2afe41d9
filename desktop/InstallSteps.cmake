# Steps of `cmake --install` for the program (included by the install script; see
# CMakeLists.txt beside it). Paths in the record are relative to the prefix.

# Notes which folders this install makes (and keeps those an earlier install made).
function(borv_install_begin program_dir folders)
  # Checked before anything is installed. The menu entry names the launcher by its path:
  # it cannot hold a line break, and GLib (2.74) looks for the program under the path with
  # "%%" still doubled, so a "%" would leave the entry hidden.
  if(CMAKE_INSTALL_PREFIX MATCHES "[\n\r%]")
    message(FATAL_ERROR "The install prefix may not hold a line break or a %: "
                        "${CMAKE_INSTALL_PREFIX}")
  endif()
  set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  set(record "${root}/${program_dir}/install-record.txt")
  set(made "")
  if(EXISTS "${record}")
    file(STRINGS "${record}" earlier REGEX "^dir ")
    foreach(line IN LISTS earlier)
      string(SUBSTRING "${line}" 4 -1 folder)
      list(APPEND made "${folder}")
    endforeach()
  endif()
  foreach(folder IN LISTS folders)
    if(NOT IS_DIRECTORY "${root}/${folder}")
      list(APPEND made "${folder}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES made)
  set_property(GLOBAL PROPERTY BORV_INSTALL_ROOT "${root}")
  set_property(GLOBAL PROPERTY BORV_INSTALL_RECORD "${record}")
  set_property(GLOBAL PROPERTY BORV_INSTALL_MADE "${made}")
endfunction()

# The menu entry starts the launcher by its absolute path: a prefix's bin folder may not be
# on the PATH of the session that reads the entry (~/.local/bin joins PATH only at a login
# after it exists).
function(borv_install_desktop_entry template staged)
  set(launcher "${CMAKE_INSTALL_PREFIX}/bin/borvwaved")
  # Exec's own quoting: the path in double quotes, with ", `, $ and \ escaped...
  string(REPLACE "\\" "\\\\" quoted "${launcher}")
  string(REPLACE "\"" "\\\"" quoted "${quoted}")
  string(REPLACE "`" "\\`" quoted "${quoted}")
  string(REPLACE "$" "\\$" quoted "${quoted}")
  set(quoted "\"${quoted}\"")
  # ...then, as for every string value of the file, each backslash doubled.
  string(REPLACE "\\" "\\\\" BORV_DESKTOP_EXEC "${quoted}")
  string(REPLACE "\\" "\\\\" BORV_DESKTOP_TRYEXEC "${launcher}")
  # One staged copy per prefix: two installs from one build may run at once.
  string(MD5 tag "${CMAKE_INSTALL_PREFIX}")
  configure_file("${template}" "${staged}-${tag}" @ONLY)
  get_filename_component(name "${staged}" NAME)
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE
       FILES "${staged}-${tag}" RENAME "${name}")
  file(REMOVE "${staged}-${tag}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()

# Writes the record: every file installed, then the folders made.
function(borv_install_end)
  get_property(root GLOBAL PROPERTY BORV_INSTALL_ROOT)
  get_property(record GLOBAL PROPERTY BORV_INSTALL_RECORD)
  get_property(made GLOBAL PROPERTY BORV_INSTALL_MADE)
  set(text "# Written by make install; make uninstall removes what is listed here.\n")
  foreach(path IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
    file(RELATIVE_PATH relative "${root}" "${path}")
    string(APPEND text "file ${relative}\n")
  endforeach()
  foreach(folder IN LISTS made)
    string(APPEND text "dir ${folder}\n")
  endforeach()
  file(WRITE "${record}" "${text}")
  message(STATUS "Recorded: ${record}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES};${record}" PARENT_SCOPE)
endfunction()
