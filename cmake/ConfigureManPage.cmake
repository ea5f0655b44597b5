# SPDX-License-Identifier: MIT
# configure_man_page(IN OUT): writes a man page from its template, with
# PROJECT_VERSION and the absolute directories man_unit_dir, man_doc_dir,
# man_data_dir and man_web_dir, each "-" written as groff's "\-". Included
# at configure time and by the install script.
function(configure_man_page in out)
  foreach(name man_unit_dir man_doc_dir man_data_dir man_web_dir)
    string(REPLACE "-" "\\-" ${name} "${${name}}")
  endforeach()
  configure_file(${in} ${out} @ONLY)
endfunction()
