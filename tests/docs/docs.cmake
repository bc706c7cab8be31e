# The man page, the bash completion and the install that places them: checked
# as they are installed.
set(docs_dir ${CMAKE_CURRENT_LIST_DIR})
set(man_page ${PROJECT_BINARY_DIR}/morvek.1)
set(completion ${PROJECT_SOURCE_DIR}/scripts/completion/morvek.bash)

# groff prints every warning it has (-ww) and nothing else (-z); any output
# fails the test. Without groff it is skipped, not passed.
add_test(NAME docs.man_page_groff
         COMMAND sh -c "command -v groff >/dev/null || exit 77; out=$(groff -ww -z -man \"$1\" 2>&1); \
[ -z \"$out\" ] && exit 0; printf '%s\\n' \"$out\"; exit 1" _ ${man_page})
set_tests_properties(docs.man_page_groff PROPERTIES SKIP_RETURN_CODE 77)

add_test(NAME docs.completion COMMAND bash ${docs_dir}/completion_test.sh ${completion})
add_test(NAME docs.options_described COMMAND bash ${docs_dir}/options_test.sh ${PROJECT_SOURCE_DIR}/src/cli/options.cpp
                                             ${man_page} ${completion})
add_test(NAME docs.install COMMAND bash ${docs_dir}/install_test.sh ${CMAKE_COMMAND} ${PROJECT_BINARY_DIR})
