# pelquin_configure_at_install(INPUT OUTPUT VARIABLE=VALUE...): writes OUTPUT
# from the @VARIABLE@ template INPUT when the project is installed, not when
# it is configured, so that paths in it can name the real install prefix,
# which `cmake --install --prefix` may change after configuring. In a VALUE,
# "<PREFIX>" stands for that prefix (DESTDIR not included: these are the
# paths the installed files run with). Install OUTPUT after calling this.
function(pelquin_configure_at_install input output)
  set(assignments "")
  foreach(pair IN LISTS ARGN)
    string(FIND "${pair}" "=" equals)
    string(SUBSTRING "${pair}" 0 ${equals} name)
    math(EXPR start "${equals} + 1")
    string(SUBSTRING "${pair}" ${start} -1 value)
    string(REPLACE "<PREFIX>" "\${CMAKE_INSTALL_PREFIX}" value "${value}")
    string(APPEND assignments "set(${name} \"${value}\")\n")
  endforeach()
  install(CODE "${assignments}configure_file(\"${input}\" \"${output}\" @ONLY)")
endfunction()

# The install-time path of a GNUInstallDirs folder: itself when absolute,
# otherwise under the prefix.
function(pelquin_install_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "<PREFIX>/${dir}" PARENT_SCOPE)
  endif()
endfunction()
