// Console output that leaves the program as it is written, also into a pipe, a file or a journal.
#pragma once

namespace console {

void WriteOutputAsItHappens();

}  // namespace console
