# The Windows build under Wine, driven from this Linux build: with
# MORVEK_WINDOWS_EXE naming a built morvek.exe, the tests labelled "windows"
# run it (ctest -L windows runs only them, -LE windows all but them). The exe
# is needed only when they run, so a build configured for it builds without.
set(MORVEK_WINDOWS_EXE "" CACHE FILEPATH "A built morvek.exe for the tests labelled windows to run under Wine")

if(MORVEK_WINDOWS_EXE)
  if(CMAKE_VERSION VERSION_LESS 3.22)
    message(FATAL_ERROR "MORVEK_WINDOWS_EXE: the Windows tests need CMake 3.22 or later (gtest TEST_FILTER)")
  endif()
  # Wine makes or updates its prefix, and starts its server, on first use,
  # saying so on the standard error of whichever program came first, and two
  # programs that find no server start one each and race. So before any test
  # a persistent server runs and the prefix is ready; without this the first
  # test's stderr held Wine's "created the configuration directory".
  add_test(NAME windows.wine_ready
           COMMAND sh -c "wineserver -p60 >/dev/null 2>&1; WINEDEBUG=-all wineboot -i >/dev/null 2>&1; exit 0")
  set_tests_properties(windows.wine_ready PROPERTIES FIXTURES_SETUP wine LABELS windows)
  set(on_windows ENVIRONMENT "MORVEK_TEST_EXE=${MORVEK_WINDOWS_EXE}" LABELS windows FIXTURES_REQUIRED wine)

  # cli_test with the exe in place of the Linux build, all of it but what only
  # a Unix system has:
  set(unix_only
      # sched_setaffinity: GetSystemInfo counts the machine's processors, not the affinity's
      Cli.default_threads_follow_the_cpu_affinity
      # Unix mode bits and ns times, a pipe via sh into /dev/stdin, /dev/null's mode (windows_test: times to 100 ns)
      Cli.permission_bits_and_times_go_file_to_file
      # '\' inside file names, which Windows reads as a separator (windows_test has both separators)
      Cli.stored_name_follows_the_last_separator
      # files named with control characters or bytes not UTF-8, which Windows forbids (windows_test: such stored names)
      Cli.hostile_stored_names_are_shown_escaped)
  list(JOIN unix_only ":" unix_only)
  gtest_discover_tests(cli_test TEST_PREFIX "windows:" TEST_FILTER "*-${unix_only}" DISCOVERY_MODE PRE_TEST
                       DISCOVERY_TIMEOUT 120 PROPERTIES ${on_windows})

  # The other command-line programs whose cases all hold on Windows, but for
  # file names Windows cannot hold (control characters, bytes that are not
  # UTF-8).
  gtest_discover_tests(range_test TEST_PREFIX "windows:" DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES ${on_windows})
  gtest_discover_tests(damage_test TEST_PREFIX "windows:" DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES ${on_windows})
  gtest_discover_tests(json_test TEST_PREFIX "windows:" TEST_FILTER "*-JsonCli.hostile_stored_names_stay_valid_json"
                       DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES ${on_windows})

  # Slices too large to hold whole, but for the cases that read the Linux
  # build's memory or limits, or mount a tmpfs, and the Snappy slices that
  # reach back (windows_test has them, beside the Linux build's result).
  set(linux_only
      LargeSlices.memory_stays_flat_under_the_default_plan
      LargeSlices.claims_of_a_hostile_legacy_archive_cost_no_more_memory
      LargeSlices.an_address_space_limit_narrows_the_window
      LargeSlices.a_full_disk_under_the_scratch_fails_cleanly
      LargeSlices.snappy_copies_from_a_slice_start_come_back_as_written)
  list(JOIN linux_only ":" linux_only)
  gtest_discover_tests(large_slices_test TEST_PREFIX "windows:" TEST_FILTER "*-${linux_only}" DISCOVERY_MODE PRE_TEST
                       DISCOVERY_TIMEOUT 120 PROPERTIES ${on_windows})

  morvek_test(windows_test BINARY SOURCES ${CMAKE_CURRENT_LIST_DIR}/windows_test.cpp PROPERTIES ${on_windows})
endif()
