#pragma once
// What only the Windows tests need of the Windows side of the test helpers.
#include <filesystem>
#include <string>

#include "test_helpers.hpp"

namespace testing_support {

// Runs `program` with a command line exactly as given (quotes and all), as a Windows shell
// hands it over; output captured as by run_program.
RunResult run_command_line(const std::filesystem::path& program, const std::wstring& command_line,
                           const std::filesystem::path& working_dir = {});

// Whether the tests run under Wine rather than Windows.
bool under_wine();

// The running test executable, which also plays helper processes (tests/windows/main.cpp).
std::filesystem::path current_executable();

// Gives `folder` a protected access list that refuses everyone the listing of its entries and
// allows all else; with `denied` false, one that allows everyone everything, so that the
// folder can be removed again. False when the system refused the change.
bool deny_folder_listing(const std::filesystem::path& folder, bool denied);

}  // namespace testing_support
