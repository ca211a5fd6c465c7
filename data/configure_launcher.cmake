# Run by `cmake --install`: writes the launcher with the executable's path
# under the prefix chosen now. Given: template, launcher, bindir, program.

# The path as one argument of an Exec line: quoted when it holds a reserved
# character, then with the string escapes every desktop entry value takes.
function(exec_argument path out)
  string(REPLACE "%" "%%" argument "${path}")
  if(argument MATCHES "[ \t\n\"'\\\\><~|&;$*?#`]")
    string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" argument "${argument}")
    set(argument "\"${argument}\"")
  endif()
  string(REPLACE "\\" "\\\\" argument "${argument}")
  set(${out} "${argument}" PARENT_SCOPE)
endfunction()

cmake_path(ABSOLUTE_PATH bindir BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE)
exec_argument("${bindir}/${program}" APP_EXEC)
configure_file("${template}" "${launcher}" @ONLY)
