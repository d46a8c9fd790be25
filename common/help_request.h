// The help request both programs take as their first argument.
#pragma once

namespace command_line {

// True when `argument` is one of the eight help tokens, compared exactly and with case.
bool IsHelpRequest(const char* argument);

}  // namespace command_line
