# The JavaScript module's tests (web/test/run.sh, node --test): the module that the wasm preset
# builds, against the programs that the default preset builds. Each build registers them with
# the other's folder where it is by default; a missing one makes them skip (status 77), saying
# which, never pass.
function(sheaf_web_tests web_folder tools_folder)
  find_program(SHEAF_BASH bash REQUIRED)
  add_test(NAME JavaScriptModule.InNode
           COMMAND ${SHEAF_BASH} ${PROJECT_SOURCE_DIR}/web/test/run.sh ${web_folder} ${tools_folder})
  set_tests_properties(JavaScriptModule.InNode PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
endfunction()
